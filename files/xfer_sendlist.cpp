// The senders' list of patterns: a caller that sends several names or
// patterns as one batch registers them for its port; xfer_nextfile then
// takes the files of each pattern in turn before the batch ends.
#include "winapi.h"
#include "vorndl32.h"
#include "xfer_files.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kNameBuffer = 256;  // the record's filename

struct SendList {
    std::vector<std::string> patterns;
    size_t next = 0;  // the pattern the next search starts with
};

// One list per port.  A port's list is set by the caller before its
// transfer starts and read only by the thread that runs that transfer.
std::array<SendList, PORT_COUNT> g_lists;

SendList *list_of(const Ftpcb *record) {
    if (record->port < 0 || record->port >= PORT_COUNT)
        return nullptr;
    SendList &list = g_lists[static_cast<size_t>(record->port)];
    return list.patterns.empty() ? nullptr : &list;
}

// Starts the search of the list's next pattern that matches a file.
int32_t search_from_next(Ftpcb *record, SendList &list) {
    while (list.next < list.patterns.size()) {
        xfer_strcpy(record->filename, list.patterns[list.next++].c_str());
        record->search_name = record->filename;
        if (xfer_findfile(0, record) == 0)
            return 0;
    }
    return -1;
}

} // namespace

extern "C" {

int32_t VORN_API vornxfer_sendlist(int32_t port, const char *const *patterns, int32_t count) {
    if (port < 0 || port >= PORT_COUNT || count < 0 || (count > 0 && patterns == nullptr))
        return -1;
    std::vector<std::string> copy;
    try {
        for (int32_t i = 0; i < count; ++i) {
            if (patterns[i] == nullptr || patterns[i][0] == '\0' ||
                std::strlen(patterns[i]) >= kNameBuffer)
                return -1;
            copy.emplace_back(patterns[i]);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    SendList &list = g_lists[static_cast<size_t>(port)];
    list.patterns.swap(copy);
    list.next = 0;
    return 0;
}

int32_t xfer_nextfile(Ftpcb *record) {
    record->search_name = record->filename;
    SendList *list = list_of(record);
    if (!(record->flags & XF_SEARCH_STARTED)) {
        record->flags |= XF_SEARCH_STARTED;
        if (list) {
            list->next = 0;
            return search_from_next(record, *list);
        }
        return xfer_findfile(0, record);
    }
    if (xfer_findfile(1, record) == 0)
        return 0;
    if (list) {
        xfer_endsearch(&record->find);
        return search_from_next(record, *list);
    }
    return -1;
}

} // extern "C"

// The headless window system's dialogs and their controls: a dialog is
// built from a registered template; its items are child windows found by
// their ids.
#include "ui_internal.h"

using namespace vornplat_ui;

extern "C" {

// Stores the pointer and not a copy of the template, so the template must stay valid as long as
// dialogs may be created from it. Registering the same module and name again replaces the pointer.
BOOL VornRegisterDialogTemplate(HINSTANCE module, LPCSTR name, const VORN_DLGTEMPLATE *tmpl) {
    if (!name || !tmpl) return FALSE;
    std::lock_guard<std::mutex> lock(table_mutex);
    for (auto &t : templates)
        if (t.module == module && same_name(t.name, name)) {
            t.tmpl = tmpl;
            return TRUE;
        }
    templates.push_back({module, name, tmpl});
    return TRUE;
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR template_name, HWND parent, DLGPROC proc, LPARAM init_param) {
    const VORN_DLGTEMPLATE *tmpl = nullptr;
    {
        // The lock covers the lookup alone. It must be gone before windows are created and
        // messages sent, since window procedures may take the same mutex.
        std::lock_guard<std::mutex> lock(table_mutex);
        for (const auto &t : templates)
            if (t.module == instance && !IS_INTRESOURCE(template_name) && same_name(t.name, template_name))
                tmpl = t.tmpl;
    }
    if (!tmpl) return nullptr;
    // Dialog units are quarters of the horizontal base unit and eighths of the vertical one.
    // Multiplying first keeps small values from being rounded to 0.
    auto px = [](int du) { return du * kBaseUnitX / 4; };
    auto py = [](int du) { return du * kBaseUnitY / 8; };
    // WS_VISIBLE is held back so that the dialog stays hidden until its controls exist and
    // WM_INITDIALOG has run; it is shown at the end.
    HWND dialog = create_window(0, "#32770", "", tmpl->style & ~static_cast<DWORD>(WS_VISIBLE), 0, 0,
                                px(tmpl->cx), py(tmpl->cy), parent, 0, instance, nullptr, proc, false);
    if (!dialog) return nullptr;
    HWND first_tab = nullptr;
    for (int i = 0; i < tmpl->item_count; ++i) {
        const VORN_DLGITEM &it = tmpl->items[i];
        HWND control = create_window(0, it.class_name, it.text, it.style | WS_CHILD, px(it.x), py(it.y),
                                     px(it.cx), py(it.cy), dialog, it.id, instance, nullptr, nullptr, true);
        if (!control) {
            // One control that can't be created fails the whole dialog.
            DestroyWindow(dialog);
            return nullptr;
        }
        if (!first_tab && (it.style & WS_TABSTOP)) first_tab = control;
    }
    INT_PTR focus = SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_tab), init_param);
    // The dialog procedure may have destroyed the dialog while handling WM_INITDIALOG.
    if (!IsWindow(dialog)) return nullptr;
    // A nonzero answer asks for the default focus; zero means that the procedure has set it
    // itself.
    if (focus && first_tab) SetFocus(first_tab);
    if (tmpl->style & WS_VISIBLE) ShowWindow(dialog, SW_SHOW);
    return dialog;
}

// Searches direct children alone, not their children; with duplicate ids the first in the list
// wins.
HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(dialog);
    if (!win) return nullptr;
    for (intptr_t child : win->children) {
        auto c = find_locked(to_hwnd(child));
        if (c && c->id == id) return to_hwnd(child);
    }
    return nullptr;
}

// An unknown window gives 0, the same as a window whose id is 0.
int GetDlgCtrlID(HWND window) {
    auto win = find(window);
    return win ? win->id : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND item = GetDlgItem(dialog, id);
    return item ? static_cast<BOOL>(SendMessageA(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) {
        // Leaves the caller an empty string instead of old buffer contents when the item is
        // missing.
        if (buffer && size > 0) buffer[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(SendMessageA(item, WM_GETTEXT, static_cast<WPARAM>(std::max(size, 0)),
                                          reinterpret_cast<LPARAM>(buffer)));
}

// A missing item gives 0, which can't be told from a control that answered 0.
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SendMessageA(item, message, wparam, lparam) : 0;
}

}  // extern "C"

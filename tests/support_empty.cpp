// Placeholder so the support library is never empty.
namespace vorn_test_support { int placeholder = 0; }

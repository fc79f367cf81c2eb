// The emulated bus needs umockdev's preload library ahead of the sanitizer
// runtime; tell AddressSanitizer not to insist on coming first (whatever
// ASAN_OPTIONS the runner sets, it does not override this flag).
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

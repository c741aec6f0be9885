// Linked into test executables that feed readers recorded sizes no host can
// allocate: under AddressSanitizer a failed allocation must come back as null
// (as it does without the sanitizer), so the reader's own "allocation failed"
// path is what gets tested instead of the sanitizer's abort.
extern "C" const char* __asan_default_options();

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

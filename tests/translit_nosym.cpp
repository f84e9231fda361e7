// A library at the transliteration path that lacks the entry point.
extern "C" __attribute__((visibility("default"))) int not_transliterate(void) { return 0; }

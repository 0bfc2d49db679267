// A module that forgot its entry.
extern "C" __attribute__((visibility("default"))) int pevra_something_else() { return 0; }

// Saves a skill through replace_file and returns its result unchanged.
int save_skill(const char* path) { return replace_file(path); }

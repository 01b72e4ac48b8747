// Saves a skill through write_file_atomic and returns its result unchanged.
int write_file_atomic(const char* path);
int save_skill(const char* path) { return write_file_atomic(path); }

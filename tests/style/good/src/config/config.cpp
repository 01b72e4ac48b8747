// Saves through write_file_atomic, whose result becomes the result of save.
int write_file_atomic(const char* path);
int save(const char* path) { return write_file_atomic(path); }

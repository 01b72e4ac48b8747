// Gives 0 for a path and 1 for null; replace_file passes that on.
int write_file_atomic(const char* path) { return path != nullptr ? 0 : 1; }
int replace_file(const char* path) { return write_file_atomic(path); }

int write_file_atomic(const char* path) { return path != nullptr ? 0 : 1; }

// Entry point of the `quillane` executable. Start-up lives in the server subsystem; until
// it is built this only runs the process wrapper.
int main() { return 0; }

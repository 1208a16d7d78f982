// STUB: replaced by the command-line detector.
int main() { return 1; }

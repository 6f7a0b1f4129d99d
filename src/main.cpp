// Process entry. The start-up sequence arrives with the application shell.
int main() { return 0; }

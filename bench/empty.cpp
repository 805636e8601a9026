// The floor for a run on a small file: a program that does nothing, linked as sm2wav is, so that
// its time is what starting and ending a process costs on this machine.
int main() { return 0; }

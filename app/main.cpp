// Program start: "--check" anywhere among the arguments runs one unattended pass; otherwise the
// main window opens.

int main(int, char**) {
    return 0;
}

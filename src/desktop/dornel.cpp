// The companion library the desktop program checks for at start. It only has
// to be there; the program calls nothing in it.
extern "C" int KestrovaCompanionVersion() { return 1; }

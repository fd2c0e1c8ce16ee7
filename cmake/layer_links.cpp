// A program that holds one layer linked whole and nothing above it: it links
// only when the layer calls nothing of a layer above.
int main() { return 0; }

// Compiles the precompiled headers that the test programs share (cmake/VrelTargets.cmake).
int main() { return 0; }

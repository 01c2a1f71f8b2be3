// Compiles the precompiled headers that the libraries share (cmake/VrelTargets.cmake).

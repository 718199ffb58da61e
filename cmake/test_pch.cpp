// Compiles the test programs' shared precompiled header (cmake/test_pch.h); nothing else.

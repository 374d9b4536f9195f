// globals.cpp - the debug flag that a program linking the Java client defines; on for the tests,
// which check the trace lines.
bool g_isProfile = true;

// main.cpp - the korvend program.
#include "korvend.h"

int main(int argc, char** argv) { return korvendMain(argc, argv); }

/*
 * Passes the arguments to RunProgram and exits with its answer.
 */
#include "app/Program.h"

int main(int argc, char** argv) { return quenstral::RunProgram(argc, argv); }

/*
 * Program entry: runs the shell and returns its exit status.
 */
#include "shell/run.h"

int main() { return shell::run(); }

/*
 * Hands the command line to run; if that returns, the exit status is 0.
 */
#include "startup.hpp"

int main(int argc, char** argv) { varnholt::gui::run(argc, argv); }

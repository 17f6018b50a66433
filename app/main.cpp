/*
 * Passes the arguments on and returns run_application's result as exit code.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return uvo::run_application(argc, argv); }

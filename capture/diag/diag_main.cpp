// Runs the audio self test and exits with its result, until the program's
// own entry point takes the "--diagnose-audio" option.
#include "capture/diag/diag.h"

int main() { return tessarine::diag::run(); }

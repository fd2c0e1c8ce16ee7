/*
 * Starts the program in the run mode fixed at build time.
 */
#include "app/app.h"

#ifndef TARNQUILL_PACKAGED
#define TARNQUILL_PACKAGED 0
#endif

int main() { return tarnquill::app::run(TARNQUILL_PACKAGED != 0); }

/*
 * Gives the rate that holds until another is stored.
 */
#include "board/SampleRate.h"

std::atomic<double> SampleRate{20032.0};

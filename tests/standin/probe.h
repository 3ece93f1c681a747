// The record of +probe~, shared by the probe bundle and the host tests that
// read what it recorded.
#pragma once

#include "host_api.h"

struct t_probe {
    t_pxobject header;
    long lastInlet;  // proxy_getinlet at the last "float" or ft message
    double lastValue;  // the number it carried
    long lastMessage;  // 1 float, 2 ft1, 3 ft3, 4 pair
    long calls;  // perform calls
    long lastLength;  // block length the last call saw
    long dspBuilds;  // dsp and dsp64 calls
    long chain;  // 64 or 32 (older) for the last build
    float olderRate;  // sample rate of the first signal record in "dsp"
    double rate64;  // sample rate passed to "dsp64"
    long signalLengths[3];  // block length of each signal record in "dsp"
    bool breakReturn;  // the older routine returns a wrong position
    bool releaseEarly;  // free releases its memory before leaving the chain
    char* block;  // memory taken by "take"
};

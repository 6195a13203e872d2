// The groups of the general command set, one module each. Every function
// works on the command's header and the payload area (request bytes on the
// way in, reply bytes on the way out) and answers what the reply carries.
#pragma once

#include <cstdint>
#include <string>

#include "core/CommandWire.h"

struct GeneralAnswer {
    uint32_t length;  // reply payload bytes
    uint32_t status;
};

// The request payload bytes actually received: none for a length of 0 or
// less, and none for one above the capacity (whose bytes were dropped).
int32_t ReceivedPayload(const CommandHeader* h, int32_t capacity);

// Header words first..last (inclusive) all finite floats. A command whose
// output factor or offset, auxiliary level, clock parameter, drive monitor
// limit, level or rate, or input scaling word (sensitivity, user gain,
// corner, user offset, input calibration offset or factor) is not finite is
// refused whole (status 0, nothing taken).
bool GeneralWordsFinite(const CommandHeader* h, int first, int last);

// Calibration values, sensitivities and gains (GeneralCalibration.cpp).
GeneralAnswer SensitivitiesSet(const CommandHeader* h);          // 0x55AAF003
GeneralAnswer SensitivitiesRead(char* out);                      // 0x55AAF004
GeneralAnswer CalibrationValuesRead(char* out);                  // 0x55AAF006
GeneralAnswer CalibrationRecompute();                            // 0x55AAF007
GeneralAnswer UserGainsSet(const CommandHeader* h);              // 0x55AAF009
GeneralAnswer UserGainsRead(char* out);                          // 0x55AAF00A
GeneralAnswer InputCalibrationSet(const CommandHeader* h);       // 0x55AAF019
GeneralAnswer OutputCalibrationSet(const CommandHeader* h);      // 0x55AAF01A
GeneralAnswer CalibrationTableClear();                           // 0x55AAF01B
GeneralAnswer CalibrationHeaderRead(char* out);                  // 0x55AAF024
GeneralAnswer VerifyDateWrite(const CommandHeader* h);           // 0x55AAF03A

// Channel settings, input bias, offsets, corners, auxiliary output and the
// channel memory (GeneralChannels.cpp).
GeneralAnswer OutputWordsSet(const CommandHeader* h);            // 0x55AAF00B
GeneralAnswer OutputWordsRead(char* out);                        // 0x55AAF00C
GeneralAnswer ChannelWordsSet(const CommandHeader* h);           // 0x55AAF00D
GeneralAnswer ChannelWordsRead(char* out);                       // 0x55AAF00E
GeneralAnswer CornersSet(const CommandHeader* h);                // 0x55AAF013
GeneralAnswer UserOffsetsSet(const CommandHeader* h);            // 0x55AAF014
GeneralAnswer BiasWordsSet(const CommandHeader* h);              // 0x55AAF015
GeneralAnswer BiasWordsRead(char* out);                          // 0x55AAF016
GeneralAnswer BiasSelectSet(const CommandHeader* h);             // 0x55AAF017
GeneralAnswer BiasSelectRead();                                  // 0x55AAF018
GeneralAnswer BiasSelectRepeat();                                // 0x55AAF039
GeneralAnswer AuxOutputSet(const CommandHeader* h);              // 0x55AAF027
GeneralAnswer ChannelMemoryRead(const CommandHeader* h, char* payload, int32_t capacity);   // 0x55AAF00F
GeneralAnswer ChannelMemoryWrite(const CommandHeader* h, char* payload, int32_t capacity);  // 0x55AAF02A
GeneralAnswer ChannelMemorySelect(const CommandHeader* h);       // 0x55AAF02D
GeneralAnswer ChannelMemoryRestore();                            // 0x55AAF02E
// The channel the memory commands have switched over: 0..3, 4 for none (at
// start), -1 after a restore.
int32_t ChannelMemorySelected();

// Host files (GeneralHostFiles.cpp).
GeneralAnswer HostFileRead(const CommandHeader* h, char* payload, int32_t capacity);  // 0x55AAF01C
GeneralAnswer HostFileOpen(const CommandHeader* h, char* payload, int32_t capacity);  // 0x55AAF032
GeneralAnswer HostFileAppend(const CommandHeader* h, char* payload, int32_t capacity);  // 0x55AAF033
GeneralAnswer HostFileClose();                                                        // 0x55AAF034

constexpr int HostReadPathBytes = 64;
// The host-file read's path rule, apart for tests: the 64 bytes of the
// command cut at byte 63 and before the first "..", kept only under /sys/,
// /var/ or /proc/, then resolved (links and all) and checked again. Answers
// the resolved path, or "" when the file must not be read.
std::string HostReadPath(const uint8_t raw[HostReadPathBytes]);

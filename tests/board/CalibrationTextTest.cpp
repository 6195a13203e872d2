/*
 * Checks the calibration line that CalibrationText writes from the global Build and the two dates
 * in Status. Each test sets those globals, then compares the text returned by the fixture's
 * helper; the fixture saves them beforehand and puts them back afterwards, so other tests in the
 * process see no change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "board/CalibrationText.h"
#include "core/Process.h"
#include "core/Status.h"

namespace {

class CalibrationTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        build_ = Build;
        verify_ = Status.verifyDate.load();
        calibrate_ = Status.calibrateDate.load();
        // The dates are shown in local time; pin it.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; localtime_r need not reread it.
        tzset();
    }
    void TearDown() override {
        Build = build_;
        Status.verifyDate.store(verify_);
        Status.calibrateDate.store(calibrate_);
    }
    static std::string Text(int32_t capacity = CalibrationTextBytes) {
        char out[CalibrationTextBytes + 8];
        // Non-zero filler, so the string can end only at a terminator CalibrationText wrote.
        std::memset(out, 'x', sizeof out);
        CalibrationText(out, capacity);
        return out;
    }

private:
    BuildProfile build_{};
    uint32_t verify_ = 0;
    uint32_t calibrate_ = 0;
};

TEST_F(CalibrationTextTest, ByDatesAndBuild) {
    struct Case {
        bool simulation;
        uint32_t verify;
        uint32_t calibrate;
        const char* expected;
    };
    // Simulation outranks both dates, and a non-zero verify date outranks the calibrate date; zero
    // means unset.
    const Case cases[] = {
        {false, 0, 0, "*** NOT CALIBRATED ***"},
        {false, 1699963200u, 1614945600u, "Last calibrated: Nov 14 2023"},
        {false, 1699963200u, 0, "Last calibrated: Nov 14 2023"},
        {false, 0, 1614945600u, "Unverified calibration: Mar 05 2021"},
        {false, 0xFFFFFFFFu, 0, "Last calibrated: Feb 07 2106"},  // unsigned seconds
        {true, 1699963200u, 1614945600u, "Simulation mode"},
        {true, 0, 0, "Simulation mode"},
    };
    for (const Case& c : cases) {
        Build = c.simulation ? SimulationBuildProfile : BoardBuildProfile;
        Status.verifyDate.store(c.verify);
        Status.calibrateDate.store(c.calibrate);
        EXPECT_EQ(Text(), c.expected) << c.verify << " " << c.calibrate;
    }
}

TEST_F(CalibrationTextTest, CutToCapacity) {
    Build = BoardBuildProfile;
    Status.verifyDate.store(0);
    Status.calibrateDate.store(0);
    // The capacity includes the terminator: 4 leaves three characters, 1 leaves none.
    EXPECT_EQ(Text(4), "***");
    EXPECT_EQ(Text(1), "");
}

}  // namespace

/*
 * Exercises the path from a board's calibration file to the factors applied to its signals. The
 * registry value names a folder, LoadBoardCalibration builds the file name from the serial number
 * and fills BoardCalibration and the dates in Status, and the Apply functions evaluate a line
 * through the two calibration points at the current SampleRate and store factors in
 * ChannelScaling. ChannelScalingUpdate and the Drive functions then turn those into scales. Nearly
 * all of this is global state, so the fixture gives every test a fresh temporary folder and resets
 * the globals it relies on.
 */
#include "board/Calibration.h"
#include "board/CalibrationText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/BoardAccess.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "board/BoardRates.h"
#include "core/Process.h"
#include "core/Status.h"
#include "platform/registry/Registry.h"

namespace fs = std::filesystem;

namespace {

// The board layer's stand-in answers this serial for every board name.
constexpr uint32_t Serial = 0x0001E2F3;

// Expected values below come from a separate computation of the rate line
// (float rounding of r and c as the factors use them), not from this code.
class CalibrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the path is
        // usable only after the call.
        std::string t = (fs::temp_directory_path() / "vexum-cal-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        registry = (dir / "registry.reg").string();
        // Must follow the assignment of registry, since it writes to that path and points the
        // environment variable at it.
        SetDataPath(dir.string());
        // CalibrationText prints a calendar day. The timestamp 1704412800 is exactly midnight UTC
        // on Jan 05 2024, so any zone west of UTC would show Jan 04.
        setenv("TZ", "UTC", 1);
        tzset();
        ServerStatus = 0;
        // An empty name means that no board has been loaded yet; a test that needs the file has to
        // call LoadBoardCalibration first.
        CalibrationFileName.clear();
        BoardCalibration = BoardCalibrationRecord{{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, 1, 1};
        IOStateCreate();
        CalibrationDefaults();
        SampleRate = 40000.0;
    }
    void TearDown() override {
        IOStateDestroy();
        unsetenv(RegistryFileVariable);
        CalibrationFileName.clear();
        // The simulation test switches the profile, and every later test expects the board one.
        Build = BoardBuildProfile;
        ServerStatus = 0;
        fs::remove_all(dir);
    }
    void SetDataPath(const std::string& value) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything reads it back.
        std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"" << value
                                << "\"\n";
        setenv(RegistryFileVariable, registry.c_str(), 1);
    }
    std::string CalFile() const { return (dir / "0001e2f3.cal").string(); }
    // Binary mode, here and in Bytes, keeps the CRLF line ends exactly as given, which the
    // byte-for-byte comparisons depend on.
    void WriteCalFile(const std::string& text) { std::ofstream(CalFile(), std::ios::binary) << text; }
    static std::string Bytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static std::string Text() {
        char out[CalibrationTextBytes];
        CalibrationText(out, CalibrationTextBytes);
        return out;
    }
    // Sets the range code that decides which pair of points a channel uses: 0x100 takes the 1 V
    // points, 0 and -1 the 10 V points. Channels count from 0 here but from 1 in the file's
    // section names.
    static void Applied(int ch, int32_t range) { ChannelSettings.appliedRange[ch] = range; }

    fs::path dir;
    std::string registry;
};

TEST_F(CalibrationTest, DataFolderFromTheRegistryValue) {
    // A missing, empty or non-string value falls back to the default folder. A path with a drive
    // letter loses the letter and gets forward slashes, so d:\data becomes /data/. Without a drive
    // letter backslashes stay as they are, and a trailing one already counts as the separator.
    const struct {
        const char* registryText;  // nullptr: no registry file
        const char* folder;
    } cases[] = {
        {nullptr, "/Dravnet/"},
        {"", "/Dravnet/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n", "/Dravnet/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=dword:00000001\n", "/Dravnet/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"\"\n", "/Dravnet/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"/data/cal\"\n", "/data/cal/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"/data/cal/\"\n", "/data/cal/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"d:\\\\data\"\n", "/data/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"d:\\\\data\\\\\"\n", "/data/"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"cal\\\\\"\n", "cal\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registryText != nullptr ? c.registryText : "(no registry file)");
        if (c.registryText == nullptr) {
            unsetenv(RegistryFileVariable);
        } else {
            std::ofstream(registry) << c.registryText;
            setenv(RegistryFileVariable, registry.c_str(), 1);
        }
        EXPECT_EQ(CalibrationDataFolder(), c.folder);
    }
}

TEST_F(CalibrationTest, MissingFileGivesTheDefaults) {
    LoadBoardCalibration("DT9837");
    EXPECT_EQ(ServerStatus, 0);
    EXPECT_EQ(CalibrationFileName, CalFile());
    EXPECT_EQ(Status.serialNumber, Serial);
    for (int ch = 0; ch < 4; ++ch) {
        // A missing key counts as 1.0, and the 1.01 applied to the 10 kHz input points is still
        // multiplied in.
        EXPECT_DOUBLE_EQ(BoardCalibration.input10V10k[ch], 1.01);
        EXPECT_DOUBLE_EQ(BoardCalibration.input10V52k[ch], 1.0);
        EXPECT_DOUBLE_EQ(BoardCalibration.input1V10k[ch], 1.01);
        EXPECT_DOUBLE_EQ(BoardCalibration.input1V52k[ch], 1.0);
    }
    EXPECT_DOUBLE_EQ(BoardCalibration.output10k, 1.0);
    EXPECT_DOUBLE_EQ(BoardCalibration.output52k, 1.0);
    EXPECT_EQ(Status.verifyDate, 0u);
    EXPECT_EQ(Text(), "*** NOT CALIBRATED ***");

    // Default factors: 1/1.01 at 10 kHz, 1.0 at 52 kHz on the 10 V range.
    const struct {
        double rate;
        float factor;
    } rates[] = {{10000.0, 0.9900990128517151f},
                 {40000.0, 0.9971369504928589f},
                 {52083.28125, 1.0f},
                 {108000.0, 1.0134661197662354f},
                 {0.5, 0.9877753257751465f}};  // below 1 Hz counts as 1 Hz
    // The correction c runs linearly in the rate through 10000 and about 52083.28 Hz, and
    // continues beyond both. At 40000 it is 1.01 - 0.01 * 30000 / 42083.28 = 1.002871, and the
    // input factor is its reciprocal, 0.997137.
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        SampleRate = r.rate;
        ApplyInputCalibration();
        EXPECT_FLOAT_EQ(ChannelScaling.calibrationFactor[0], r.factor);
        EXPECT_FLOAT_EQ(ChannelScaling.calibrationFactor[3], r.factor);
    }
    // A 1 V channel with both points 1.0 (file value 1/1.01 at 10 kHz) is 0.1 everywhere.
    BoardCalibration.input1V10k[1] = 1.0;
    Applied(1, 0x100);
    for (double rate : {10000.0, 40000.0, 108000.0}) {
        SampleRate = rate;
        ApplyInputCalibration();
        EXPECT_FLOAT_EQ(ChannelScaling.calibrationFactor[1], 0.1f);
    }
}

TEST_F(CalibrationTest, FactorsFromAHandWrittenFile) {
    // Mixes spellings the reader must accept (other letter case, blanks around the equals sign,
    // quotes, a comment line) with values it must refuse.
    WriteCalFile(
        "; calibration of board 0001e2f3\r\n"
        "[Ch1]\r\n10Vat10kHz=1.02\r\n10Vat52kHz = 0.99\r\n"
        "[ch2]\r\n1VAT10KHZ=0.98\r\n1Vat52kHz='1.03'\r\n"
        "[Ch3]\r\n10Vat10kHz=abc\r\n10Vat52kHz=\r\n1Vat10kHz=-2\r\n"
        "[Ch4]\r\n10Vat10kHz=nan\r\n10Vat52kHz=1e999\r\n1Vat52kHz=0\r\n"
        "[Output]\r\n10Vat10kHz=1.1\r\n10Vat52kHz=1.0\r\n"
        "[Calibration]\r\nCalibrateDate=1600000000\r\nVerifyDate=1704412800\r\n");
    // Refused values are reported on stderr, so the capture has to start before the load.
    testing::internal::CaptureStderr();
    LoadBoardCalibration("DT9837");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Ch3] 10Vat10kHz=\"abc\""), std::string::npos) << err;
    EXPECT_NE(err.find("[Ch4] 1Vat52kHz=\"0\""), std::string::npos) << err;

    // The x1.01 applies to the two 10 kHz input keys only.
    EXPECT_DOUBLE_EQ(BoardCalibration.input10V10k[0], 1.02 * 1.01);
    EXPECT_DOUBLE_EQ(BoardCalibration.input10V52k[0], 0.99);
    EXPECT_DOUBLE_EQ(BoardCalibration.input1V10k[1], 0.98 * 1.01);
    EXPECT_DOUBLE_EQ(BoardCalibration.input1V52k[1], 1.03);
    EXPECT_DOUBLE_EQ(BoardCalibration.output10k, 1.1);
    // Values that are no number, empty, zero, negative or not finite never
    // reach a scale: their defaults stand in.
    EXPECT_DOUBLE_EQ(BoardCalibration.input10V10k[2], 1.01);
    EXPECT_DOUBLE_EQ(BoardCalibration.input10V52k[2], 1.0);
    EXPECT_DOUBLE_EQ(BoardCalibration.input1V10k[2], 1.01);
    EXPECT_DOUBLE_EQ(BoardCalibration.input10V10k[3], 1.01);
    EXPECT_DOUBLE_EQ(BoardCalibration.input10V52k[3], 1.0);
    EXPECT_DOUBLE_EQ(BoardCalibration.input1V52k[3], 1.0);

    // The dates are read with the file, so the host sees them after the handshake.
    EXPECT_EQ(Status.calibrateDate, 1600000000u);
    EXPECT_EQ(Status.verifyDate, 1704412800u);
    // The text shows VerifyDate, not CalibrateDate, which lies in 2020.
    EXPECT_EQ(Text(), "Last calibrated: Jan 05 2024");

    Applied(0, 0);       // 10 V
    Applied(1, 0x100);   // 1 V
    Applied(2, -1);      // never applied: the 10 V points
    // An expected value of 0.0 means that the case is not checked at that rate.
    const struct {
        double rate;
        float ch1, ch2, output;
    } rates[] = {
        {20000.0, 0.9797701835632324f, 0.10006479173898697f, 1.0762375593185425f},
        {40000.0, 0.9984598159790039f, 0.09818770736455917f, 0.0f},
        {100000.0, 1.059066653251648f, 0.09295646846294403f, 0.0f},
        {108000.0, 0.0f, 0.0f, 0.8671284317970276f},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        SampleRate = r.rate;
        // Reset in each round so that the checks at the end prove this round's call cleared the
        // offset and raised the flag.
        ChannelScaling.calibrationOffset[0] = 3.0f;
        ChannelScaling.calibrationSet = 0;
        ApplyInputCalibration();
        ApplyOutputCalibration();
        if (r.ch1 != 0.0f) {
            EXPECT_FLOAT_EQ(ChannelScaling.calibrationFactor[0], r.ch1);
        }
        if (r.ch2 != 0.0f) {
            EXPECT_FLOAT_EQ(ChannelScaling.calibrationFactor[1], r.ch2);
        }
        if (r.output != 0.0f) {
            // The output factor is c itself, not its reciprocal: at 20000 Hz, 1.1 - 0.1 * 10000 /
            // 42083.28 = 1.076238. DriveScale does the division later. Both outputs share the one
            // pair of points.
            EXPECT_FLOAT_EQ(ChannelScaling.outputFactor[0], r.output);
            EXPECT_FLOAT_EQ(ChannelScaling.outputFactor[1], r.output);
        }
        EXPECT_EQ(ChannelScaling.calibrationOffset[0], 0.0f);
        EXPECT_EQ(ChannelScaling.calibrationSet, 1);
    }
}

TEST_F(CalibrationTest, InputFactorsAreClamped) {
    // c = 0.5 and c = 2.0 at every rate (both points equal).
    const struct {
        double point;
        int32_t range;
        float factor;
    } cases[] = {{0.5, 0, 1.25f}, {2.0, 0, 0.8f}, {0.5, 0x100, 0.125f}, {2.0, 0x100, 0.08f}};
    // The reciprocal is held to 0.8..1.25 before the range is applied. A point of 0.5 would give 2
    // and is cut to 1.25; on the 1 V range the same limit appears as 0.125.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point << " range " << c.range);
        BoardCalibration.input10V10k[0] = BoardCalibration.input10V52k[0] = c.point;
        BoardCalibration.input1V10k[0] = BoardCalibration.input1V52k[0] = c.point;
        Applied(0, c.range);
        ApplyInputCalibration();
        EXPECT_FLOAT_EQ(ChannelScaling.calibrationFactor[0], c.factor);
    }
}

// Far beyond its two points the output line can reach zero or below; the
// drive then keeps the uncorrected factor instead of turning over.
TEST_F(CalibrationTest, OutputFactorNeverInverts) {
    BoardCalibration.output10k = 2.0;  // the line reaches -0.33 at 108000 Hz
    BoardCalibration.output52k = 1.0;
    SampleRate = 108000.0;
    ApplyOutputCalibration();
    EXPECT_EQ(ChannelScaling.outputFactor[0], 1.0f);
    // 838860.7 is 8388607 / 10, the drive scale for a factor of 1.
    EXPECT_FLOAT_EQ(DriveScale(0), 838860.7f);
    ChannelScaling.outputOffset[1] = 0.5f;
    EXPECT_EQ(DriveOffset(1), -0.5f);
    // Factors the host may set directly: never an infinite or inverted drive.
    for (float bad : {0.0f, -2.0f, std::nanf(""), INFINITY}) {
        // DriveScale makes its own check because these values bypass ApplyOutputCalibration; each
        // of them is treated as a factor of 1.
        ChannelScaling.outputFactor[0] = bad;
        EXPECT_FLOAT_EQ(DriveScale(0), 838860.7f) << bad;
    }
    ChannelScaling.outputFactor[0] = 2.0f;
    // A valid factor divides the scale: 838860.7 / 2.
    EXPECT_FLOAT_EQ(DriveScale(0), 419430.35f);
}

TEST_F(CalibrationTest, ScalingAtABoardStart) {
    ChannelScalingUpdate(40000.0);
    // The scale is 1000 / (sensitivity * gain), so the defaults of 1000 and 1 give 1.
    EXPECT_DOUBLE_EQ(ChannelScaling.euScale[0], 1.0);
    EXPECT_NEAR(ChannelScaling.levelFloor[0], 8.94427190999916e-06, 1e-18);
    EXPECT_FLOAT_EQ(ChannelScaling.inputScale[0], 1.1920930376163766e-06f);

    // The offset term follows a change of sensitivity: undone with the old
    // scale, redone with the new one, in both copies.
    ChannelScaling.offsetTerm[1] = 2.0;
    ChannelScaling.sensitivity[1] = 500.0f;
    ChannelScaling.calibrationFactor[1] = 0.5f;
    ChannelScalingUpdate(40000.0);
    EXPECT_DOUBLE_EQ(ChannelScaling.euScale[1], 2.0);
    // The term 2.0 was held at scale 1; dividing by the old scale and multiplying by the new scale
    // of 2 gives 4.0.
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTerm[1], 4.0);
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTermCopy[1], 4.0);
    // The input scale is calibration factor * 10 * euScale / 8388607, so it must be recomputed
    // whenever either of the first two changes.
    EXPECT_FLOAT_EQ(ChannelScaling.inputScale[1], float(0.5 * 10 * 2.0 / 8388607.0));

}

// A gain or sensitivity that gives no usable scale would make the channel's
// readings infinite, NaN or 0, and blind its limits: the channel keeps the
// scale it had, with its offset term and input scale, and the refusal is
// printed.
TEST_F(CalibrationTest, ScaleThatIsNotFiniteOrZeroKeepsThePreviousOne) {
    // Establishes a known good state, scale 2 and offset term 4, for the refused updates to be
    // compared with.
    ChannelScaling.sensitivity[1] = 500.0f;
    ChannelScaling.offsetTerm[1] = 2.0;
    ChannelScalingUpdate(40000.0);
    ASSERT_DOUBLE_EQ(ChannelScaling.euScale[1], 2.0);
    ASSERT_DOUBLE_EQ(ChannelScaling.offsetTerm[1], 4.0);
    const float inputScale = ChannelScaling.inputScale[1];
    // A gain of 0 or -0 makes the quotient infinite, NaN carries through, and an infinite
    // sensitivity makes it 0. The cases run on the same state, so a refusal that altered anything
    // would also upset the rounds after it.
    struct Case {
        float gain, sensitivity;
    } cases[] = {{0.0f, 500.0f}, {NAN, 500.0f}, {1.0f, NAN}, {1.0f, INFINITY}, {-0.0f, 500.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        SCOPED_TRACE(c.sensitivity);
        ChannelScaling.userGain[1] = c.gain;
        ChannelScaling.sensitivity[1] = c.sensitivity;
        testing::internal::CaptureStderr();
        ChannelScalingUpdate(40000.0);
        std::string err = testing::internal::GetCapturedStderr();
        // The message counts channels from 1, so index 1 is reported as channel 2.
        EXPECT_NE(err.find("Channel 2:"), std::string::npos) << err;
        EXPECT_DOUBLE_EQ(ChannelScaling.euScale[1], 2.0);
        EXPECT_DOUBLE_EQ(ChannelScaling.offsetTerm[1], 4.0);
        EXPECT_DOUBLE_EQ(ChannelScaling.offsetTermCopy[1], 4.0);
        EXPECT_EQ(ChannelScaling.inputScale[1], inputScale);
        EXPECT_TRUE(std::isfinite(ChannelScaling.levelFloor[1]));
    }
    // A usable scale again is taken as before.
    ChannelScaling.userGain[1] = 4.0f;
    ChannelScaling.sensitivity[1] = 500.0f;
    testing::internal::CaptureStderr();
    ChannelScalingUpdate(40000.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 1000 / (500 * 4) is 0.5. The offset term follows from the last accepted scale, 4.0 / 2.0 *
    // 0.5 = 1.0, which works only because the refused updates left scale and term as a matching
    // pair.
    EXPECT_DOUBLE_EQ(ChannelScaling.euScale[1], 0.5);
    EXPECT_DOUBLE_EQ(ChannelScaling.offsetTerm[1], 1.0);
}

TEST_F(CalibrationTest, VerifyDateWriteKeepsTheRestOfTheFile) {
    const std::string before =
        "; calibration\r\n[Ch1]\r\n10Vat10kHz=1.02\r\n\r\n[Calibration]\r\nCalibrateDate=1600000000\r\n"
        "VerifyDate=1\r\n[Output]\r\n10Vat10kHz=1.1\r\n";
    WriteCalFile(before);
    // Nothing can be written before a board has named the file.
    EXPECT_EQ(WriteVerifyDate(5), 1);

    LoadBoardCalibration("DT9837");
    // The value exceeds the signed 32-bit range, so it would come back negative or cut off if any
    // step between file, Status and text treated the date as signed 32-bit.
    ASSERT_EQ(WriteVerifyDate(4000000000u), 0);
    std::string expected = before;
    // 14 is the length of the old line including its CRLF. Only this line may differ; the comment,
    // the blank line and the section after it must survive.
    expected.replace(expected.find("VerifyDate=1\r\n"), 14, "VerifyDate=4000000000\r\n");
    EXPECT_EQ(Bytes(CalFile()), expected);
    // The dates are read back from disk, so this checks what was written and not a value kept in
    // memory.
    ReadCalibrationDates();
    EXPECT_EQ(Status.verifyDate, 4000000000u);
    EXPECT_EQ(Text(), "Last calibrated: Oct 02 2096");

    // A board whose file does not exist yet gets one.
    fs::remove(CalFile());
    // The name set by the earlier load is still in place, so no new load is needed even though the
    // file is gone.
    ASSERT_EQ(WriteVerifyDate(7), 0);
    EXPECT_EQ(Bytes(CalFile()), "[Calibration]\r\nVerifyDate=7\r\n");

    // A folder that does not exist fails.
    SetDataPath((dir / "missing").string());
    // The changed folder takes effect only through a new load, which rebuilds the file name. The
    // write then fails because missing folders are not created.
    LoadBoardCalibration("DT9837");
    EXPECT_EQ(WriteVerifyDate(7), 1);
}

TEST_F(CalibrationTest, DefaultsResetTheScaling) {
    ChannelScaling.sensitivity[2] = 5.0f;
    ChannelScaling.userGain[2] = 3.0f;
    ChannelScaling.calibrationFactor[2] = 0.5f;
    ChannelScaling.outputFactor[1] = 2.0f;
    ChannelScaling.inputGainFactor = 4.0f;
    ChannelScaling.calibrationSet = 1;
    CalibrationHeader[3] = 1;
    // The last element of the table, so a reset that stopped short of the end would be noticed.
    CalibrationRecords[255][255] = 1;
    CalibrationDefaults();
    EXPECT_EQ(ChannelScaling.sensitivity[2], 1000.0f);
    EXPECT_EQ(ChannelScaling.userGain[2], 1.0f);
    EXPECT_EQ(ChannelScaling.calibrationFactor[2], 1.0f);
    EXPECT_EQ(ChannelScaling.outputFactor[1], 1.0f);
    EXPECT_EQ(ChannelScaling.inputGainFactor, 1.0f);
    EXPECT_EQ(ChannelScaling.calibrationSet, 0);
    EXPECT_EQ(CalibrationHeader[3], 0);
    EXPECT_EQ(CalibrationRecords[255][255], 0);
}

TEST_F(CalibrationTest, SimulationHasNoCalibration) {
    // Switched after SetUp, so the scaling already holds its board defaults and the checks below
    // show that nothing moves it from there.
    Build = SimulationBuildProfile;
    CalibrationRecords[0][0] = 1;
    Status.verifyDate = 5u;
    CalibrationDefaults();
    EXPECT_EQ(CalibrationRecords[0][0], 1);  // the record table is left alone
    EXPECT_EQ(Text(), "Simulation mode");
    // Reports success without writing. With the board profile the same call would return 1,
    // because no board has named a file.
    EXPECT_EQ(WriteVerifyDate(9), 0);
    EXPECT_FALSE(fs::exists(CalFile()));
    // With the board profile this point would pull the factor down to the lower limit of 0.8; in
    // simulation it must stay at 1.
    BoardCalibration.input10V10k[0] = 2.0;
    ApplyInputCalibration();
    ApplyOutputCalibration();
    EXPECT_EQ(ChannelScaling.calibrationFactor[0], 1.0f);
    EXPECT_EQ(ChannelScaling.calibrationSet, 0);
}

}  // namespace

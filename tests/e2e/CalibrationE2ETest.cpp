// A calibrated board shows its serial number and calibration dates to the
// host right after the handshake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/Wire.h"
#include "tests/host/HostClient.h"

namespace fs = std::filesystem;

namespace {

TEST(CalibrationE2E, DatesOfTheBoardsFileAfterTheHandshake) {
    std::string t = (fs::temp_directory_path() / "vexum-cal-e2e-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so t must be a writable string and holds the real
    // directory name only after this call.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    const fs::path dir = t;
    const std::string registry = (dir / "registry.reg").string();
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the server starts.
    std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\r\n\"Install Data Path\"=\""
                            << dir.string() << "\"\r\n";
    // The board layer's stand-in identifies every board as serial 0x0001E2F3.
    std::ofstream(dir / "0001e2f3.cal") << "[Calibration]\r\nCalibrateDate=1600000000\r\nVerifyDate=1704412800\r\n";

    uint16_t port = host::FreePortPair();
    host::ServerProcess server;
    // The server finds the dates in two steps: this variable names the registry file, whose data
    // path names the directory holding the .cal file.
    ASSERT_TRUE(server.Start(VEXUM_DT_PATH, {std::to_string(port), "-q"}, {{"VEXUM_REGISTRY_FILE", registry}}));
    host::Connection c;
    ASSERT_TRUE(c.Connect(port));
    int32_t status = -1;
    ASSERT_TRUE(c.Handshake(&status));
    ASSERT_EQ(status, 0);

    host::Command readStatus;
    readStatus.code = 0x55AAF001;
    readStatus.requestId = 1;
    host::Reply r;
    ASSERT_TRUE(c.Transact(readStatus, &r));
    ASSERT_EQ(r.payload.size(), 400u);
    EXPECT_EQ(GetU32(r.payload.data() + 0), 0x0001E2F3u);
    // The verify date comes before the calibrate date, the reverse of the file's order; two
    // different values expose a swap.
    EXPECT_EQ(GetU32(r.payload.data() + 4), 1704412800u);
    EXPECT_EQ(GetU32(r.payload.data() + 8), 1600000000u);

    c.Close();
    // Exit code 1 is the normal end after the host closes a served connection.
    EXPECT_EQ(server.Wait(), 1);
    fs::remove_all(dir);
}

}  // namespace

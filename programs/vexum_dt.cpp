/*
 * Runs the server with BoardBuildProfile and exits with its result.
 */
#include "core/Exit.h"
#include "core/Server.h"

int main(int argc, char** argv) {
    ExitProcess(ServerMain(argc, argv, BoardBuildProfile));
}

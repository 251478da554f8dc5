#pragma once
// Where the simulated co-processor keeps its description and state under the
// device root. Programs never include this.
namespace zyb {
namespace sim {

constexpr char kDescriptionPath[] = "/sim/kestrin.textproto";
constexpr char kStatePath[] = "/sim/state/kestrin.textproto";

// Certificate files: seven blocks; the last 32 bytes are the SHA-256 of the
// payload before them.
constexpr unsigned kCertBlocks = 7;
constexpr unsigned kCertBlockSize = 1024;
constexpr unsigned kCertFileSize = kCertBlocks * kCertBlockSize;
constexpr unsigned kCertPayloadSize = kCertFileSize - 32;

}  // namespace sim
}  // namespace zyb

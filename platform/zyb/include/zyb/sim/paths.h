#pragma once
// Where the simulated co-processor keeps its description and state under the
// device root. Programs never include this.
namespace zyb {
namespace sim {

constexpr char kDescriptionPath[] = "/sim/kestrin.textproto";
constexpr char kStatePath[] = "/sim/state/kestrin.textproto";

}  // namespace sim
}  // namespace zyb

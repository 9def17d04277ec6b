// Texts of the test role and the performance client.
#pragma once

namespace kuv::controller::test {

inline constexpr char kServiceName[] = "TestRpcService";
inline constexpr char kCreateCalled[] = "TestRpcService::Create Called...";
inline constexpr char kUpdateCalled[] = "TestRpcService::Update Called...";
inline constexpr char kDeleteCalled[] = "TestRpcService::Delete Called...";
inline constexpr char kPingCalled[] = "TestRpcService::Ping Called...";
inline constexpr char kPongCalled[] = "TestRpcService::Pong Called...";
inline constexpr char kOneWayCalled[] = "TestRpcService::OneWay Called...";
inline constexpr char kVcenterCalled[] = "TestRpcService::Vcenter Called...";
// The hang methods, named by method: the line marks a call that has begun,
// so a caller can act while the method still runs.
inline constexpr char kHangCalled[] = "TestRpcService::%s Called...";
// The ordered one-way methods, named by method and by the request's uuid: a
// caller counts how often each call ran, and where.
inline constexpr char kOrderCalled[] = "TestRpcService::%s Called... (request %s)";
inline constexpr char kIAmAlive[] = "Test worker is alive";
inline constexpr char kPongResponse[] = "Pong Response";
inline constexpr char kPassLine[] = "%d: %f";
inline constexpr char kPingError[] = "ERROR in ping response. Iteration: %d";
inline constexpr char kTestFinished[] = "Error received. Test finished.";

}  // namespace kuv::controller::test

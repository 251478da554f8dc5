#pragma once
// The modem socket <root>/sim/modem.sock: while a client that takes
// indications exists, datagrams a test sends there (a ModemTrigger in text
// format) make the modem act on its own.
namespace zpi_sim {

// Counted: the first binds the socket, the last release closes it.
void AcquireTriggerSocket();
void ReleaseTriggerSocket();

}  // namespace zpi_sim

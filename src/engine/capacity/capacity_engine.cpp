/*
 * Implements the public capacity-test calls on a CapacityHandle. Create builds the server config
 * and the handle, the setters adjust options, Start runs CapacityWorker on the handle's worker
 * thread, and the getters read fields the worker publishes. Most calls first check the handle's
 * magic; the result getters use the stricter result check. The cycle getters lock cycles_mutex
 * because the worker appends to and converts the cycle list while they read. Returned arrays are
 * vectors owned by the handle.
 */
#include "engine/capacity/capacity_engine.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "engine/capacity/capacity_handle.h"
#include "engine/core/engine_clock.h"
#include "engine/core/engine_log.h"

namespace ombrel::engine {

namespace {

int Check(const CapacityHandle* h) {
  return CheckHandle(h, kMagicCapacity);
}
int CheckResult(const CapacityHandle* h) {
  return CheckResultGetter(h, kMagicCapacity);
}

// Writes only through a non-null pointer, so a caller may pass null for any out-parameter it does
// not want.
template <typename T>
void Put(T* out, T value) {
  if (out != nullptr) *out = value;
}

}  // namespace

int CreateCapacityTest(int direction, CapacityHandle** handle, const char* server, int packet_size,
                       int initial_kbps, int console_echo) {
  // A null handle pointer fails without recording a last test error; later failures do record one.
  if (handle == nullptr) return kErrInvalidParameter;
  *handle = nullptr;
  if (console_echo >= 0) SetConsoleEcho(console_echo);
  CServerConfig* config = CreateServerConfig(server != nullptr ? server : "");
  if (config == nullptr) {
    SetLastTestError(kErrNoResource);
    return kErrNoResource;
  }
  std::unique_ptr<CapacityHandle> owned = MakeOrNull<CapacityHandle>();
  // The handle does not own config yet, so it must be freed here by hand.
  if (!owned) {
    FreeServerConfig(config);
    SetLastTestError(kErrNoResource);
    return kErrNoResource;
  }
  CapacityHandle* h = owned.get();
  // From here the handle's deleter frees the config.
  h->server.reset(config);
  // Any value other than upstream, including unknown ones, means downstream.
  h->direction = direction == kCapacityUpstream ? kCapacityUpstream : kCapacityDownstream;
  // Below 46 bytes the sequence number of an upstream packet would be cut
  // off; above 1472 a packet no longer fits one frame.
  h->packet_size = static_cast<int>(capacity::ClampPacketSize(packet_size));
  h->initial_kbps = initial_kbps;
  // Keeps the engine's echo setting as it now stands, whether console_echo changed it or left it
  // alone.
  h->console_echo = GetConsoleEcho();
  // Seeds rand, which OpenStreamSocket uses for each stream's identifiers.
  srand(static_cast<unsigned>(time(nullptr)));
  h->run = CurrentRun();
  // Stored last, with release order, so a call that passes the magic check sees a fully built
  // record.
  h->Magic.store(kMagicCapacity, std::memory_order_release);
  *handle = owned.release();  // the caller owns it until DestroyCapacityTest
  return kErrNone;
}

int SetCapacityTestOptions(CapacityHandle* h, int confirmations, int delay_after_loss_ms,
                           int significant_loss, int no_loss) {
  if (int rc = Check(h)) return rc;
  if (confirmations > 0) h->confirmations = confirmations;
  if (delay_after_loss_ms > 0) h->delay_after_loss = delay_after_loss_ms;
  if (significant_loss > 0) h->significant_loss = significant_loss;
  if (no_loss > 0) h->no_loss = no_loss;
  // Enforced after every call. For example, options (0, 500, 100, 200) keep the confirmations, set
  // the delay to 500 ms and raise a significant loss of 100 to the no-loss value of 200.
  h->significant_loss = std::max(h->significant_loss, h->no_loss);
  return kErrNone;
}

int SetCapacityTestMaxRate(CapacityHandle* h, int kilobytes_per_second) {
  if (int rc = Check(h)) return rc;
  // A negative rate counts as 0, which means no page limit.
  h->page_max_rate = std::max(0, kilobytes_per_second);
  return kErrNone;
}

int StartCapacityTest(CapacityHandle* h, int wait) {
  if (int rc = Check(h)) return rc;
  // A second worker on the same record would race the first.
  if (h->Busy.load() != 0) return kErrTestBusy;
  // Joins any earlier worker before its flags are reset, so a finished run's thread is never
  // overwritten while still joinable.
  JoinWorkerThread(h->worker);
  h->Terminate.store(0);
  h->streams_run.store(0);
  h->final_running.store(false);
  h->LastError.store(kErrNone);
  return StartHandleWorker(h, wait, [h] { CapacityWorker(h); });
}

int TerminateCapacityTest(CapacityHandle* h) {
  if (int rc = Check(h)) return rc;
  h->Terminate.store(1);
  return kErrNone;
}

int DestroyCapacityTest(CapacityHandle* h) {
  return DestroyHandle(h, kMagicCapacity, DestroyLog::kAlways);
}

int GetCapacityTestState(CapacityHandle* h, int* state) {
  return GetHandleState(h, kMagicCapacity, state);
}

int GetCapacityTestProgress(CapacityHandle* h, int* percent) {
  if (int rc = Check(h)) return rc;
  // A failed test answers with its stored error code instead of a value.
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  Put(percent, CapacityProgress(h));
  return kErrNone;
}

int GetCapacityTestCurrentSpeed(CapacityHandle* h, int* kbps) {
  if (int rc = Check(h)) return rc;
  if (LoadState(h->State) == kStateFailed) return h->LastError.load();
  const int32_t bps = h->achieved_bps.load();
  // Truncates: 1,234,567 bps gives 1234 kbps; the -1 for no measurement passes through unchanged.
  Put(kbps, bps < 0 ? -1 : bps / 1000);
  return kErrNone;
}

int GetCapacityTestResults(CapacityHandle* h, int* kbps, int* qos) {
  if (int rc = CheckResult(h)) return rc;
  // A final rate of zero or below is reported as 0.
  Put(kbps, h->final_bps > 0 ? h->final_bps / 1000 : 0);
  Put(qos, static_cast<int>(h->qos));
  return kErrNone;
}

int GetCapacityTestPacketSize(CapacityHandle* h, int* bytes) {
  if (int rc = Check(h)) return rc;
  Put(bytes, h->packet_size);
  return kErrNone;
}

int GetCapacityTestPacketRecords(CapacityHandle* h, int* count, const PacketRecord** records) {
  if (int rc = CheckResult(h)) return rc;
  Put(count, static_cast<int>(h->packet_records.size()));
  Put(records, static_cast<const PacketRecord*>(h->packet_records.data()));
  return kErrNone;
}

int GetCapacityTestCycleCount(CapacityHandle* h, int* count) {
  if (int rc = Check(h)) return rc;
  std::lock_guard lock(h->cycles_mutex);
  // Once the worker has converted the list into arrays, the running count reads 0 and
  // GetCapacityTestCycles holds the data.
  Put(count, h->cycles_converted ? 0 : static_cast<int>(h->cycles.size()));
  return kErrNone;
}

int GetCapacityTestCycle(CapacityHandle* h, int index, int* attempted_bps, int* achieved_bps,
                         int* loss) {
  if (int rc = Check(h)) return rc;
  std::lock_guard lock(h->cycles_mutex);
  if (h->cycles_converted || h->cycles.empty()) return kErrNoData;
  if (index < 0 || static_cast<size_t>(index) >= h->cycles.size()) return kErrInvalidParameter;
  const CycleRecord& c = h->cycles[static_cast<size_t>(index)];
  Put(attempted_bps, static_cast<int>(c.attempted_bps));
  Put(achieved_bps, static_cast<int>(c.achieved_bps));
  Put(loss, static_cast<int>(c.loss));
  return kErrNone;
}

int GetCapacityTestCycles(CapacityHandle* h, const int32_t** attempted_bps,
                          const int32_t** achieved_bps, const int32_t** loss, int* count) {
  // Cleared before the check, so the caller sees a count of 0 on any failure.
  Put(count, 0);
  if (int rc = CheckResult(h)) return rc;
  std::lock_guard lock(h->cycles_mutex);
  Put(attempted_bps, static_cast<const int32_t*>(h->cycle_attempted.data()));
  Put(achieved_bps, static_cast<const int32_t*>(h->cycle_achieved.data()));
  Put(loss, static_cast<const int32_t*>(h->cycle_loss.data()));
  Put(count, static_cast<int>(h->cycle_attempted.size()));
  return kErrNone;
}

int SetCapacityTestSendLagRecord(CapacityHandle* h, int on) {
  if (int rc = Check(h)) return rc;
  // Refused while a worker runs, because the sender reads the flag during a stream.
  if (h->Busy.load() != 0) return kErrTestBusy;
  h->record_send_lags = on != 0;
  return kErrNone;
}

int GetCapacityTestSendLags(CapacityHandle* h, int* count, const int32_t** lags_us) {
  Put(count, 0);
  if (int rc = CheckResult(h)) return rc;
  Put(count, static_cast<int>(h->send_lags_us.size()));
  Put(lags_us, static_cast<const int32_t*>(h->send_lags_us.data()));
  return kErrNone;
}

}  // namespace ombrel::engine

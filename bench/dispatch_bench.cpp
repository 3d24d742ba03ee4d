// Cost of one in-process request: a client takes the connection and writes the header, the
// registry finds the serving instance and its request table calls the handler, and the client
// gives the connection back. Measured whole and for the serving step alone, on one connection
// and with each thread on a connection of its own (the registry's lock is shared).
#include <benchmark/benchmark.h>

#include <new>

#include "bench_kernel.h"
#include "driver_int.h"
#include "iobuf_int.h"
#include "service_int.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"

namespace {

constexpr int kConnections = 8;
constexpr uint32_t kRequestLength = 64;

uint32_t Echo(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  packet[SVC_PACKET_HEADER_BYTES] = static_cast<uint8_t>(length);
  return SVC_OK;
}

const SVC_REQUEST_HANDLER kTable[] = {Echo};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  if (command != SVC_IOCMD_SERVICE_REQUEST) return SVC_NOT_HANDLED;
  return SvcDispatchService(instance, 1, kTable, arguments);
}

SVC_HANDLE g_instance = 0;
_tagSYSINS* g_record = nullptr;
SVC_HANDLE g_connections[kConnections];
_tagSYSCON* g_records[kConnections];

bool StartKernel() {
  if (!bench_kernel::Start(bench_kernel::Managers::kThreads) || PrvInitMutexManager() != SVC_OK) {
    return false;
  }
  void* object = nullptr;
  if (SvcAllocateHandle(HANDLE_TYPE_INSTANCE, sizeof(_tagSYSINS), "Bench: Instance", &g_instance,
                        &object) != SVC_OK) {
    return false;
  }
  g_record = new (object) _tagSYSINS{};
  g_record->handle = g_instance;
  g_record->ioEntry = Entry;
  g_record->stateWord = INSTANCE_FLAG_ENABLED | INSTANCE_RUNNING;
  if (SvcSetHandleReady(HANDLE_TYPE_INSTANCE, g_instance) != SVC_OK) return false;
  if (SvcRegisterService(g_record, "Bench", SVC_SERVICE_SUPPORT, 0) != SVC_OK) return false;
  for (int i = 0; i < kConnections; ++i) {
    if (PrvAllocateConnection(PRV_CONNECTION_LOCAL, &g_connections[i]) != SVC_OK) return false;
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, g_connections[i], &object) != SVC_OK) {
      return false;
    }
    g_records[i] = static_cast<_tagSYSCON*>(object);
  }
  return true;
}

void StopKernel() {
  for (int i = 0; i < kConnections; ++i) {
    void* object = g_records[i];
    SUP_IGNORE_STATUS(
        SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CONNECTION, g_connections[i], &object));
    SUP_IGNORE_STATUS(PrvReleaseConnection(g_connections[i]));
  }
  SUP_IGNORE_STATUS(SvcDeregisterService(g_record));
  SUP_IGNORE_STATUS(SvcSetHandleNotReady(HANDLE_TYPE_INSTANCE, g_instance, nullptr));
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_INSTANCE, g_instance));
  PrvDeinitMutexManager();
  bench_kernel::Stop(bench_kernel::Managers::kThreads);
}

// Allocate, serve, release: what a local client pays per request.
void BM_LocalRequest(benchmark::State& state) {
  const int index = state.thread_index();
  for (auto _ : state) {
    uint8_t* packet = nullptr;
    if (SvcAllocateCommand(g_connections[index], SVC_SERVICE_SUPPORT, 0, kRequestLength, &packet) !=
        SVC_OK) {
      state.SkipWithError("allocate failed");
      break;
    }
    uint32_t status = PrvServiceCommand(g_records[index]);
    SUP_IGNORE_STATUS(SvcReleaseCommand(g_connections[index]));
    if (status != SVC_OK) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_LocalRequest)->ThreadRange(1, kConnections)->UseRealTime();

// The serving step alone: header decode, lookup, pin, count, driver call, table dispatch.
void BM_ServeRequest(benchmark::State& state) {
  const int index = state.thread_index();
  if (SvcAllocateCommand(g_connections[index], SVC_SERVICE_SUPPORT, 0, kRequestLength, nullptr) !=
      SVC_OK) {
    state.SkipWithError("allocate failed");
    return;
  }
  for (auto _ : state) {
    if (PrvServiceCommand(g_records[index]) != SVC_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(g_connections[index]));
}
BENCHMARK(BM_ServeRequest)->ThreadRange(1, kConnections)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, StartKernel, StopKernel);
}

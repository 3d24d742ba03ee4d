// The manager instance: its initialisation runs once on a kernel thread, and registration with
// the catalog waits until it has ended.
#include "vam_int.h"

namespace vam {

namespace {

std::atomic<InitializeHook> g_initializeHook{nullptr};

}  // namespace

void SetInitializeHook(InitializeHook hook) {
  g_initializeHook.store(hook);
}

KManagerInitThread::KManagerInitThread(KManager* manager)
    : KThread("KManagerInitThread"), m_manager(manager) {}

KManagerInitThread::~KManagerInitThread() {
  Stop();
}

void KManagerInitThread::Run() {
  m_manager->Initialize();
}

KManager::KManager() : KInstance("KManager"), m_factory(std::make_unique<KClassFactory>(this)) {}

KManager::~KManager() {
  Shutdown();
}

void KManager::StartInitialize() {
  m_initializing.store(true);
  m_initThread = std::make_unique<KManagerInitThread>(this);
  try {
    m_initThread->Start();
  } catch (...) {
    m_initializing.store(false);
    throw;
  }
}

// Whatever the initialisation meets, registration is not held back for ever.
void KManager::Initialize() {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{m_initializing};
  if (InitializeHook hook = g_initializeHook.load()) hook();
  m_factory->InitializeTables();
}

void KManager::JoinInitialize() {
  if (m_initThread != nullptr) m_initThread->Stop(true);
}

void KManager::Shutdown() {
  JoinInitialize();
  m_initThread.reset();
}

}  // namespace vam

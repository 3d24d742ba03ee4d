// The catalog's object store against SQLite doing the same keyed work: a catalog of
// KR_CATALOG_OBJECTS objects (10^6 when unset) in a tree of depth 20, a tenth of the names
// longer than the 55 bytes a primary record holds.
// - adds in one batch: the engine's add under one hold of the database lock with the catalog
//   files in continuous mode, SQLite's inserts into a table keyed by (parent, container,
//   class, name) in one transaction;
// - keyed lookups by parent, class and name through the object index, and SQLite's by its
//   key, warm (after the build) and cold (files reopened, their pages out of the operating
//   system's cache), as p50 and p99 counters;
// - GET_OBJECT by id through the catalog's request table (a logged-in connection of this
//   process, in-process dispatch), against SQLite's row by id;
// - ADD_OBJECT over loopback: a TCP connection to a second process of this program serving a
//   catalog of its own, logged in as its administrator, one request at a time;
// - child enumeration: the children of every container, through the engine's cursor, against
//   SQLite's ordered select by parent;
// - GET_OBJECT by id while a FILTER query walks the whole catalog on the work pool (its filter
//   shows one leaf of the deepest container), beside GET_OBJECT with no query, with the
//   longest time between the ends of two of the query's lock steps (a bound on its longest
//   hold of the database lock);
// - LOGIN round trips with the right password (a connection of this process each, in-process
//   dispatch) against the bare PBKDF2 call of the same iteration count, in turns;
// - GET_OBJECT by id while four guessers send 200 wrong LOGINs, against GET_OBJECT alone just
//   before.
// The engine runs in this process on a kernel of its own install tree, the catalog module's
// I/O entry behind a virtual instance.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conn_int.h"
#include "dbsx_int.h"
#include "dbsxfilter_int.h"
#include "dbsxmod_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpwd_int.h"
#include "dbsxstore_int.h"
#include "dbsxwalk_int.h"
#include "driver_int.h"
#include "service_request.h"
#include "sup/connection.h"
#include "sup/index.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/scramble.h"
#include "sup/service.h"
#include "sup/status.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDepth = 20;
constexpr uint32_t kLongNameEvery = 10;
constexpr uint32_t kContainerClass = 0x230;
constexpr uint32_t kLeafClass = 0x231;
constexpr uint32_t kCatalogType = 0x7A01;
constexpr uint32_t kCmdView = 2;
constexpr uint32_t kCmdGetObject = 3;
constexpr uint32_t kCmdAddObject = 6;
constexpr uint32_t kCmdLogin = 24;
constexpr uint32_t kLoginName = 0;
constexpr uint32_t kLoginPassword = 256;
constexpr uint32_t kLoginBytes = 400;
constexpr uint32_t kRemoteAdds = 2000;
constexpr char kAdminName[] = "admin";
constexpr char kAdminPassword[] = "Bench-admin-1";
constexpr uint32_t kLookups = 20000;  // per cold run: each key once
constexpr uint32_t kSeed = 20261228;
// The kernel with its connection manager, so that the node serves its port.
constexpr uint32_t kStartFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM | SVC_START_CONNECTION;

struct Leaf {
  uint32_t parent;  // index of its container on the spine
  std::string name;
};

struct State {
  fs::path root;
  SVC_HANDLE instance = 0;
  SVC_HANDLE connection = 0;
  uint64_t view = 0;
  std::vector<SVC_GUID> spine;  // the containers, the first below the root
  std::vector<Leaf> leaves;
  std::vector<SVC_GUID> leafIds;
  sqlite3* db = nullptr;
  uint32_t port = 0;
  SVC_HANDLE remote = 0;  // to this node's own port, over TCP
  uint64_t remoteView = 0;
  bool built = false;
  bool sqliteBuilt = false;
};

State g;

uint32_t ObjectCount() {
  const char* text = std::getenv("KR_CATALOG_OBJECTS");
  const unsigned long count = text != nullptr ? std::strtoul(text, nullptr, 10) : 1000000ul;
  return static_cast<uint32_t>(std::max<unsigned long>(count, kDepth * 10));
}

// Leaves spread evenly over the spine's containers; every tenth name runs past 55 bytes.
void PlanTree() {
  const uint32_t count = ObjectCount() - kDepth;
  g.leaves.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = "object " + std::to_string(i);
    if (i % kLongNameEvery == 0) name += " with a name longer than a primary record holds, " + name;
    g.leaves.push_back({i % kDepth, name});
  }
}

// ---- The catalog ----

uint32_t FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint32_t port = 0;
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(probe);
  return port;
}

bool WriteTree() {
  const char* bin = std::getenv("KR_BIN_DIR");
  if (bin == nullptr) {
    std::fprintf(stderr, "KR_BIN_DIR must name the build's program directory\n");
    return false;
  }
  g.root = fs::temp_directory_path() / ("kr_catalog_bench_" + std::to_string(getpid()));
  const fs::path resource = g.root / "lin" / "x86_64" / "resource";
  fs::create_directories(resource);
  fs::create_directories(g.root / "config");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg"})
    fs::copy_file(fs::path(bin) / catalog, resource / catalog);
  g.port = FreePort();
  std::ofstream(g.root / "config" / "krconfig.ini")
      << "[debug]\ndebugOutput=\n[configuration]\nnodeName=benchnode\nisDatabaseServer=yes\n"
         "bindTo=localhost\ninitialAdminPassword="
      << kAdminPassword << "\nport=" << g.port << "\n";
  return true;
}

bool StartCatalog() {
  if (!WriteTree()) return false;
  if (SvcSetPathMap(PATH_MAP_CONFIG, (g.root / "config").c_str()) != SVC_OK) return false;
  const std::string program = (g.root / "lin" / "x86_64" / "catalog_bench").string();
  const char* arguments[] = {program.c_str()};
  if (SvcInitialize(kStartFlags, 1, arguments) != SVC_OK) return false;
  if (PrvInitModuleManager() != SVC_OK) return false;
  fs::create_directories(g.root / "database");
  if (SvcSetPathMap(PATH_MAP_DATABASE, (g.root / "database").c_str()) != SVC_OK) return false;
  return SvcAllocateVirtualInstance(0, "catalog", kCatalogType, 0, PrvDtbIoCommand, &g.instance) ==
             SVC_OK &&
         SvcStartInstance(g.instance, 0) == SVC_OK;
}

struct Reply {
  uint32_t status = SVC_BAD_ARGUMENT;
  std::vector<uint8_t> body;
};

// A request of the connection through the module's I/O entry, as the kernel's dispatch hands
// it over.
Reply Request(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body) {
  const service_request::ServiceReply sent =
      service_request::Dispatch(g.instance, connection, SVC_SERVICE_CATALOG, command, body);
  Reply reply;
  reply.status = sent.status;
  if (sent.packet.size() >= SVC_PACKET_HEADER_BYTES)
    reply.body.assign(sent.packet.begin() + SVC_PACKET_HEADER_BYTES, sent.packet.end());
  return reply;
}

Reply Request(uint32_t command, const std::vector<uint8_t>& body) {
  return Request(g.connection, command, body);
}

void PutU32(std::vector<uint8_t>& body, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) body[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A LOGIN request's body: the user's name and the password scrambled as clients send it.
std::vector<uint8_t> LoginBody(const std::string& name, const char* password) {
  std::vector<uint8_t> login(kLoginBytes, 0);
  std::memcpy(login.data() + kLoginName, name.c_str(), name.size() + 1);
  char letters[128] = {};
  SUP_IGNORE_STATUS(SvcEncrypt2(letters, password, sizeof letters));
  std::memcpy(login.data() + kLoginPassword, letters, sizeof letters);
  return login;
}

// A connection logged in with every right on the root, and a view of its own.
bool OpenClient() {
  if (PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &g.connection) != SVC_OK) return false;
  DTB_LOGIN login{};
  login.connection = g.connection;
  login.user = DtbWellKnownIds().root;
  login.rootRights = DTB_RIGHTS_ALL;
  login.flags = DTB_LOGIN_VALID;
  if (PrvSetConnectionLogin(login) != SVC_OK) return false;
  std::vector<uint8_t> body(16, 0);
  PutU32(body, 12, 1);
  const Reply reply = Request(kCmdView, body);
  if (reply.status != SVC_OK || reply.body.size() < 8) return false;
  std::memcpy(&g.view, reply.body.data(), 8);
  return true;
}

void CloseClient() {
  if (g.connection != 0) SUP_IGNORE_STATUS(PrvReleaseConnection(g.connection));
  g.connection = 0;
}

// The operating system's cached pages of the files go as well, once they are on disk.
void Evict(const fs::path& path) {
  std::vector<fs::path> files;
  if (fs::is_directory(path)) {
    for (const auto& entry : fs::directory_iterator(path))
      if (entry.is_regular_file()) files.push_back(entry.path());
  } else {
    files.push_back(path);
  }
  for (const fs::path& file : files) {
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) continue;
    fsync(descriptor);
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    close(descriptor);
  }
}

bool Restart() {
  CloseClient();
  if (SvcStopInstance(g.instance) != SVC_OK) return false;
  Evict(g.root / "database");
  return SvcStartInstance(g.instance, 0) == SVC_OK && OpenClient();
}

bool Start() {
  PlanTree();
  return StartCatalog() && OpenClient();
}

void StopRemote();

void Stop() {
  StopRemote();
  CloseClient();
  if (g.instance != 0) {
    SUP_IGNORE_STATUS(SvcStopInstance(g.instance));
    SUP_IGNORE_STATUS(SvcReleaseInstance(g.instance));
  }
  if (g.db != nullptr) sqlite3_close(g.db);
  SUP_IGNORE_STATUS(PrvDeinitModuleManager());
  SUP_IGNORE_STATUS(SvcDeinitialize(kStartFlags));
  std::error_code ignored;
  fs::remove_all(g.root, ignored);
}

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// One batch: the six catalog files in continuous mode (as a catalog backup has them), written
// through when the batch ends, as SQLite's transaction is at its commit.
bool BuildCatalog() {
  PrvDatabaseGuard lock;
  if (!lock.held()) return false;
  bool ok = DtbClsBeginBackup() == SVC_OK;
  SVC_GUID parent = DtbWellKnownIds().root;
  for (uint32_t level = 0; ok && level < kDepth; ++level) {
    SVC_GUID id{};
    ok = DtbClsAddSimpleObject(Engine(), &parent, DTB_OPTION_UNCHECKED, kContainerClass, 0,
                               ("level " + std::to_string(level)).c_str(), &id) == SVC_OK;
    g.spine.push_back(id);
    parent = id;
  }
  g.leafIds.resize(g.leaves.size());
  for (size_t i = 0; ok && i < g.leaves.size(); ++i) {
    const Leaf& leaf = g.leaves[i];
    ok = DtbClsAddSimpleObject(Engine(), &g.spine[leaf.parent], 0, kLeafClass, 0, leaf.name.c_str(),
                               &g.leafIds[i]) == SVC_OK;
  }
  return DtbClsEndBackup() == SVC_OK && ok;
}

bool FindInIndex(const Leaf& leaf) {
  _tagDTBOBJECT key{};
  key.parentObjectId = g.spine[leaf.parent];
  key.classId = kLeafClass;
  std::strncpy(key.name, leaf.name.c_str(), sizeof key.name - 1);
  uint8_t bytes[SVC_INDEX_MAX_KEY];
  uint32_t length = 0;
  if (PrvBuildObjectKey(key, bytes, &length) != SVC_OK) return false;
  PrvDatabaseGuard lock;
  if (!lock.held()) return false;
  uint32_t record = 0;
  return SvcFindKey(DtbGlobals().indexObject, bytes, &record) == SVC_OK;
}

bool GetObjectById(const SVC_GUID& id) {
  std::vector<uint8_t> body(28, 0);
  std::memcpy(body.data(), &g.view, 8);
  for (int w = 0; w < 4; ++w) PutU32(body, 8 + 4 * w, id.data[w]);
  return Request(kCmdGetObject, body).status == SVC_OK;
}

// ---- Over loopback ----

constexpr char kServeKey[] = "--kr-serve-catalog";
constexpr int kReadyWaitMs = 60000;

// The catalog node that the loopback benchmark talks to: this program again, serving a
// catalog of its own install tree until its standard input closes.
class ServingNode {
 public:
  bool Start(const char* self) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::string program = self;
    std::string key = kServeKey;
    char* vector[] = {program.data(), key.data(), nullptr};
    const int result = posix_spawn(&pid_, self, &actions, nullptr, vector, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    output_ = out[0];
    input_ = in[1];
    if (result != 0) return false;
    pollfd watch{output_, POLLIN, 0};
    char line[64] = {};
    if (poll(&watch, 1, kReadyWaitMs) != 1 || read(output_, line, sizeof line - 1) <= 0)
      return false;
    return std::sscanf(line, "ready %u", &port_) == 1;
  }

  void Stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

  uint32_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  uint32_t port_ = 0;
};

ServingNode g_node;
const char* g_self = nullptr;

void StopRemote() {
  if (g.remote != 0) SUP_IGNORE_STATUS(SvcReleaseConnection(g.remote));
  g.remote = 0;
  g_node.Stop();
}

uint32_t Submit(SVC_HANDLE connection, uint32_t command, const std::vector<uint8_t>& body,
                std::vector<uint8_t>* reply) {
  uint8_t* packet = nullptr;
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(body.size());
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_CATALOG, command, total, &packet);
  if (status != SVC_OK) return status;
  std::memcpy(packet + SVC_PACKET_HEADER_BYTES, body.data(), body.size());
  status = SvcSubmitRequest(connection, &packet);
  uint32_t length = 0;
  if (reply != nullptr && SvcGetCommandLength(packet, &length) == SVC_OK &&
      length > SVC_PACKET_HEADER_BYTES)
    reply->assign(packet + SVC_PACKET_HEADER_BYTES, packet + length);
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// A connection to the serving node over TCP, logged in as its administrator with the catalog's
// initial password, and a view of its own.
uint32_t OpenRemote() {
  if (!g_node.Start(g_self)) return SVC_CONNECT_FAILED;
  const std::string address = "127.0.0.1:" + std::to_string(g_node.port());
  uint32_t status = SvcAllocateConnectionByString(address.c_str(), "Bench: Catalog", &g.remote);
  if (status != SVC_OK) return status;
  uint32_t flags = 0;
  status = SvcGetConnectionFlags(g.remote, &flags);
  if (status != SVC_OK) return status;
  if ((flags & SVC_CONNECTION_LOCAL) != 0) return SVC_NOT_HANDLED;
  status = Submit(g.remote, kCmdLogin, LoginBody(kAdminName, kAdminPassword), nullptr);
  if (status != SVC_OK) return status;
  std::vector<uint8_t> body(16, 0);
  PutU32(body, 12, 1);
  std::vector<uint8_t> reply;
  status = Submit(g.remote, kCmdView, body, &reply);
  if (status == SVC_OK && reply.size() >= 8) std::memcpy(&g.remoteView, reply.data(), 8);
  return status;
}

// ADD_OBJECT of a container below the serving node's catalog root.
bool RemoteAdd(uint32_t i) {
  _tagDTBOBJECT object{};
  object.classId = kContainerClass;
  std::snprintf(object.name, sizeof object.name, "remote object %u", i);
  std::vector<uint8_t> body(28 + 1024, 0);
  std::memcpy(body.data(), &g.remoteView, 8);
  const SVC_GUID root{{DTB_ID_KIND_OBJECT, 0, 0, DTB_FIXED_ID_BASE}};
  for (int w = 0; w < 4; ++w) PutU32(body, 8 + 4 * w, root.data[w]);
  uint32_t length = 0;
  if (DtbClsPut_DTBOBJECT(&object, 1024, body.data() + 28, &length) != SVC_OK) return false;
  body.resize(28 + length);
  return Submit(g.remote, kCmdAddObject, body, nullptr) == SVC_OK;
}

// ---- SQLite ----

bool Exec(const char* sql) {
  return sqlite3_exec(g.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool OpenSqlite() {
  if (g.db != nullptr) sqlite3_close(g.db);
  g.db = nullptr;
  return sqlite3_open((g.root / "baseline.db").c_str(), &g.db) == SQLITE_OK;
}

bool BuildSqlite() {
  if (!OpenSqlite()) return false;
  bool ok = Exec(
                "CREATE TABLE objects(id INTEGER PRIMARY KEY, parent INTEGER, container INTEGER,"
                " class INTEGER, name TEXT, UNIQUE(parent, container, class, name))") &&
            Exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(g.db, "INSERT INTO objects VALUES(?, ?, ?, ?, ?)", -1, &insert,
                                nullptr) == SQLITE_OK;
  auto add = [&](int64_t id, int64_t parent, int container, int classId, const std::string& name) {
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, parent);
    sqlite3_bind_int(insert, 3, container);
    sqlite3_bind_int(insert, 4, classId);
    sqlite3_bind_text(insert, 5, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
  };
  for (uint32_t level = 0; ok && level < kDepth; ++level)
    ok = add(level + 1, level, 1, kContainerClass, "level " + std::to_string(level));
  for (size_t i = 0; ok && i < g.leaves.size(); ++i)
    ok = add(static_cast<int64_t>(kDepth + 1 + i), g.leaves[i].parent + 1, 0, kLeafClass,
             g.leaves[i].name);
  sqlite3_finalize(insert);
  return ok && Exec("COMMIT");
}

struct Statement {
  sqlite3_stmt* statement = nullptr;
  Statement(const char* sql) { sqlite3_prepare_v2(g.db, sql, -1, &statement, nullptr); }
  ~Statement() { sqlite3_finalize(statement); }
};

bool FindInSqlite(sqlite3_stmt* find, const Leaf& leaf) {
  sqlite3_bind_int64(find, 1, leaf.parent + 1);
  sqlite3_bind_int(find, 2, 0);
  sqlite3_bind_int(find, 3, kLeafClass);
  sqlite3_bind_text(find, 4, leaf.name.c_str(), static_cast<int>(leaf.name.size()), SQLITE_STATIC);
  const bool found = sqlite3_step(find) == SQLITE_ROW;
  sqlite3_reset(find);
  return found;
}

bool RowById(sqlite3_stmt* get, int64_t id) {
  sqlite3_bind_int64(get, 1, id);
  const bool found = sqlite3_step(get) == SQLITE_ROW;
  sqlite3_reset(get);
  return found;
}

constexpr char kFindSql[] =
    "SELECT id FROM objects WHERE parent = ? AND container = ? AND class = ? AND name = ?";
constexpr char kGetSql[] = "SELECT parent, container, class, name FROM objects WHERE id = ?";

// ---- Measuring ----

std::vector<uint32_t> Sample(uint32_t count, uint32_t salt) {
  std::mt19937 random(kSeed + salt);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(g.leaves.size() - 1));
  std::vector<uint32_t> picks(count);
  for (uint32_t& p : picks) p = pick(random);
  return picks;
}

// Each iteration does one operation on the next item of the sample, timed alone; p50 and p99
// in µs, and the rate under the counter's name.
template <typename Operation>
void Timed(benchmark::State& state, const std::vector<uint32_t>& sample, const char* rate,
           Operation operation) {
  std::vector<double> micros;
  micros.reserve(sample.size());
  size_t next = 0;
  for (auto _ : state) {
    const uint32_t index = sample[next++ % sample.size()];
    const auto start = std::chrono::steady_clock::now();
    if (!operation(index)) {
      state.SkipWithError("the operation failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters[rate] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void BM_CatalogAddBatch(benchmark::State& state) {
  for (auto _ : state) {
    if (g.built || !BuildCatalog()) {
      state.SkipWithError("the catalog build failed");
      return;
    }
    g.built = true;
  }
  state.counters["objects"] = static_cast<double>(g.leaves.size() + kDepth);
  state.counters["adds_per_s"] = benchmark::Counter(static_cast<double>(g.leaves.size() + kDepth),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatalogAddBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SqliteAddBatch(benchmark::State& state) {
  for (auto _ : state) {
    if (g.sqliteBuilt || !BuildSqlite()) {
      state.SkipWithError("the SQLite build failed");
      return;
    }
    g.sqliteBuilt = true;
  }
  state.counters["objects"] = static_cast<double>(g.leaves.size() + kDepth);
  state.counters["adds_per_s"] = benchmark::Counter(static_cast<double>(g.leaves.size() + kDepth),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteAddBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One request at a time, each waiting for its reply; p50 and p99 of the round trips.
void BM_CatalogAddOverLoopback(benchmark::State& state) {
  const uint32_t status = g.remote != 0 ? uint32_t{SVC_OK} : OpenRemote();
  if (status != SVC_OK) {
    state.SkipWithError(
        ("no logged-in connection over loopback: status " + std::to_string(status)).c_str());
    return;
  }
  std::vector<uint32_t> order(kRemoteAdds);
  for (uint32_t i = 0; i < kRemoteAdds; ++i) order[i] = i;
  Timed(state, order, "adds_per_s", RemoteAdd);
}
BENCHMARK(BM_CatalogAddOverLoopback)->Iterations(kRemoteAdds)->UseRealTime();

void BM_CatalogLookupWarm(benchmark::State& state) {
  const std::vector<uint32_t> sample = Sample(kLookups, 1);
  Timed(state, sample, "lookups_per_s", [](uint32_t i) { return FindInIndex(g.leaves[i]); });
}
BENCHMARK(BM_CatalogLookupWarm)->Iterations(kLookups)->UseRealTime();

void BM_SqliteLookupWarm(benchmark::State& state) {
  const std::vector<uint32_t> sample = Sample(kLookups, 1);
  Statement find(kFindSql);
  Timed(state, sample, "lookups_per_s",
        [&](uint32_t i) { return FindInSqlite(find.statement, g.leaves[i]); });
}
BENCHMARK(BM_SqliteLookupWarm)->Iterations(kLookups)->UseRealTime();

void BM_CatalogGetObjectWarm(benchmark::State& state) {
  const std::vector<uint32_t> sample = Sample(kLookups, 2);
  Timed(state, sample, "lookups_per_s", [](uint32_t i) { return GetObjectById(g.leafIds[i]); });
}
BENCHMARK(BM_CatalogGetObjectWarm)->Iterations(kLookups)->UseRealTime();

void BM_SqliteRowByIdWarm(benchmark::State& state) {
  const std::vector<uint32_t> sample = Sample(kLookups, 2);
  Statement get(kGetSql);
  Timed(state, sample, "lookups_per_s",
        [&](uint32_t i) { return RowById(get.statement, kDepth + 1 + i); });
}
BENCHMARK(BM_SqliteRowByIdWarm)->Iterations(kLookups)->UseRealTime();

// Cold: the catalog restarted (its files reopened, its record caches empty) and SQLite's
// database reopened, the files' pages dropped from the operating system's cache in between.
// Each key once.
void BM_CatalogLookupCold(benchmark::State& state) {
  if (!Restart()) {
    state.SkipWithError("restart failed");
    return;
  }
  const std::vector<uint32_t> sample = Sample(kLookups, 3);
  Timed(state, sample, "lookups_per_s", [](uint32_t i) { return FindInIndex(g.leaves[i]); });
}
BENCHMARK(BM_CatalogLookupCold)->Iterations(kLookups)->UseRealTime();

void BM_SqliteLookupCold(benchmark::State& state) {
  sqlite3_close(g.db);
  g.db = nullptr;
  Evict(g.root / "baseline.db");
  if (!OpenSqlite()) {
    state.SkipWithError("reopen failed");
    return;
  }
  const std::vector<uint32_t> sample = Sample(kLookups, 3);
  Statement find(kFindSql);
  Timed(state, sample, "lookups_per_s",
        [&](uint32_t i) { return FindInSqlite(find.statement, g.leaves[i]); });
}
BENCHMARK(BM_SqliteLookupCold)->Iterations(kLookups)->UseRealTime();

void BM_CatalogGetObjectCold(benchmark::State& state) {
  if (!Restart()) {
    state.SkipWithError("restart failed");
    return;
  }
  const std::vector<uint32_t> sample = Sample(kLookups, 4);
  Timed(state, sample, "lookups_per_s", [](uint32_t i) { return GetObjectById(g.leafIds[i]); });
}
BENCHMARK(BM_CatalogGetObjectCold)->Iterations(kLookups)->UseRealTime();

void BM_SqliteRowByIdCold(benchmark::State& state) {
  sqlite3_close(g.db);
  g.db = nullptr;
  Evict(g.root / "baseline.db");
  if (!OpenSqlite()) {
    state.SkipWithError("reopen failed");
    return;
  }
  const std::vector<uint32_t> sample = Sample(kLookups, 4);
  Statement get(kGetSql);
  Timed(state, sample, "lookups_per_s",
        [&](uint32_t i) { return RowById(get.statement, kDepth + 1 + i); });
}
BENCHMARK(BM_SqliteRowByIdCold)->Iterations(kLookups)->UseRealTime();

// Every child of every container of the spine under one hold of the lock, counted: 64 once the
// walk went through.
uint32_t WalkSpineChildren(uint64_t* count) {
  PrvDatabaseGuard lock;
  if (!lock.held()) return lock.status();
  uint32_t status = SVC_NOT_FOUND;
  for (const SVC_GUID& parent : g.spine) {
    _tagDTBOBJECT object{};
    status = DtbClsGetFirstChildObject(Engine(), 0, &parent, 0, &object);
    while (status == SVC_OK) {
      ++*count;
      status = DtbClsGetNextChildObject(Engine(), 0, 0, &object);
    }
    if (status != SVC_NOT_FOUND) break;
  }
  return status;
}

// Child enumeration: every child of every container of the spine (the whole catalog but the
// spine), through the engine's own cursor under one hold of the lock; SQLite walks the same
// children in its key's order.
void BM_CatalogWalkChildren(benchmark::State& state) {
  uint64_t count = 0;
  for (auto _ : state) {
    const uint32_t status = WalkSpineChildren(&count);
    if (status != SVC_NOT_FOUND) {
      state.SkipWithError("the walk failed");
      return;
    }
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.counters["objects"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CatalogWalkChildren)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SqliteWalkChildren(benchmark::State& state) {
  Statement walk(
      "SELECT id, class, name FROM objects WHERE parent = ? ORDER BY container, class, name");
  uint64_t count = 0;
  for (auto _ : state) {
    for (uint32_t level = 0; level < kDepth; ++level) {
      sqlite3_bind_int64(walk.statement, 1, level + 1);
      while (sqlite3_step(walk.statement) == SQLITE_ROW) ++count;
      sqlite3_reset(walk.statement);
    }
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
  state.counters["objects"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SqliteWalkChildren)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A whole-catalog FILTER query on the client's view, run by the work pool in lock steps, while
// this thread reads objects by id through GET_OBJECT.

// The name of the leaf that sorts last among those of the deepest container. A filter of that
// name alone shows one object: the walk reads every object before it and each container of
// the spine, and no earlier match lets it skip the rest of a container.
std::string DeepestLeafName() {
  std::string last;
  for (const Leaf& leaf : g.leaves) {
    if (leaf.parent == kDepth - 1 && leaf.name > last) last = leaf.name;
  }
  return last;
}

// The query has ended once its view is no longer running one.
bool QueryEnded() {
  _tagDTBRQU request{};
  if (DtbClsGetRequest(g.connection, g.view, &request) != SVC_OK) return true;
  const bool ended = request.pointer->queryState.load() != DTB_QUERY_RUNNING;
  SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  return ended;
}

uint32_t StartQuery() {
  const std::string name = DeepestLeafName();
  if (name.empty() || name.size() >= DTB_WILDCARD_BYTES) return SVC_BAD_ARGUMENT;
  _tagDTBRQU request{};
  uint32_t status = DtbClsGetRequest(g.connection, g.view, &request);
  if (status != SVC_OK) return status;
  {
    PrvDatabaseGuard lock;
    status = lock.status();
    if (lock.held()) {
      DTBFILTER filter = request.pointer->filter;
      filter.includeClasses[0] = DTB_CLASS_ENTRY{kLeafClass, {}};
      filter.includeClasses[1] = DTB_CLASS_ENTRY{};
      std::memset(filter.includeWildcard, 0, sizeof filter.includeWildcard);
      std::memcpy(filter.includeWildcard, name.data(), name.size());
      status = DtbClsSetFilter(&request, &filter);
    }
  }
  SUP_IGNORE_STATUS(DtbClsPutRequest(&request));
  return status;
}

// One GET_OBJECT by id, its time in microseconds appended.
bool TimedGetObject(const SVC_GUID& id, std::vector<double>* micros) {
  const auto start = std::chrono::steady_clock::now();
  if (!GetObjectById(id)) return false;
  micros->push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return true;
}

double Percentile(std::vector<double>* values, uint32_t percent) {
  std::sort(values->begin(), values->end());
  return (*values)[values->size() * percent / 100];
}

// GET_OBJECT's p99 with no query running is the baseline, taken in the same run on the same
// sample just before the query starts.
void BM_CatalogGetObjectDuringFilterQuery(benchmark::State& state) {
  if (!g.built) {
    state.SkipWithError("the catalog was not built");
    return;
  }
  bool ended = false;
  const std::vector<uint32_t> sample = Sample(kLookups, 5);
  std::vector<double> idle;
  std::vector<double> micros;
  for (auto _ : state) {
    for (uint32_t pick : sample) {
      if (!TimedGetObject(g.leafIds[pick], &idle)) {
        state.SkipWithError("GET_OBJECT failed");
        return;
      }
    }
    const auto begun = std::chrono::steady_clock::now();
    if (StartQuery() != SVC_OK) {
      state.SkipWithError("the query did not start");
      return;
    }
    const auto deadline = begun + std::chrono::minutes(5);
    for (size_t next = 0;; ++next) {
      ended = QueryEnded();
      if (ended) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      if (!TimedGetObject(g.leafIds[sample[next % sample.size()]], &micros)) {
        state.SkipWithError("GET_OBJECT failed");
        break;
      }
    }
    state.counters["query_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  }
  if (!ended) state.SkipWithError("the query did not end within five minutes");
  state.counters["get_objects"] = static_cast<double>(micros.size());
  state.counters["idle_p99_us"] = Percentile(&idle, 99);
  if (!micros.empty()) {
    state.counters["p50_us"] = Percentile(&micros, 50);
    state.counters["p99_us"] = Percentile(&micros, 99);
  }
}
BENCHMARK(BM_CatalogGetObjectDuringFilterQuery)->Iterations(1)->UseRealTime();

// ---- Logins ----

// One LOGIN as a client's first request on a connection of its own; its status.
uint32_t LoginOnce(const std::string& name, const char* password) {
  SVC_HANDLE connection = 0;
  if (PrvAllocateConnection(PRV_CONNECTION_SERVER_SIDE, &connection) != SVC_OK)
    return SVC_NO_MEMORY;
  const uint32_t status = Request(connection, kCmdLogin, LoginBody(name, password)).status;
  SUP_IGNORE_STATUS(PrvReleaseConnection(connection));
  return status;
}

// The digest a login checks, called bare: PBKDF2-HMAC-SHA-256 at the catalog's default
// iteration count (the administrator's digest has it) over a 16-byte salt, 32 bytes out.
bool BareDigest() {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t out[32];
  return PKCS5_PBKDF2_HMAC(kAdminPassword, static_cast<int>(std::strlen(kAdminPassword)), salt,
                           sizeof salt, DTB_PASSWORD_ITERATIONS_DEFAULT, EVP_sha256(), sizeof out,
                           out) == 1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// LOGIN round trips with the right password against the bare digest, in turns in the same
// run so that the machine's load weighs on both alike.
void BM_CatalogLoginAgainstBareDigest(benchmark::State& state) {
  constexpr int kTurns = 8;
  double loginSeconds = 0;
  double digestSeconds = 0;
  int turns = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTurns; ++i, ++turns) {
      auto start = std::chrono::steady_clock::now();
      if (!BareDigest()) {
        state.SkipWithError("the bare digest failed");
        return;
      }
      digestSeconds += Seconds(start);
      start = std::chrono::steady_clock::now();
      if (LoginOnce(kAdminName, kAdminPassword) != SVC_OK) {
        state.SkipWithError("the administrator's login failed");
        return;
      }
      loginSeconds += Seconds(start);
    }
  }
  state.counters["logins_per_s"] = turns / loginSeconds;
  state.counters["digests_per_s"] = turns / digestSeconds;
  state.counters["logins_of_digests"] = digestSeconds / loginSeconds;
}
BENCHMARK(BM_CatalogLoginAgainstBareDigest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// GET_OBJECT of the root for a while alone, then while guessers on connections of their own
// send wrong LOGINs, each for a user of its own name, so that every guess costs a whole digest
// and none waits out a back-off.
void BM_CatalogReadsDuringFailedLoginStorm(benchmark::State& state) {
  constexpr int kGuessers = 4;
  constexpr int kGuessesEach = 50;
  const SVC_GUID root = DtbWellKnownIds().root;
  double aloneRate = 0;
  double stormRate = 0;
  double guessRate = 0;
  for (auto _ : state) {
    const auto alone = std::chrono::steady_clock::now();
    uint64_t reads = 0;
    while (Seconds(alone) < 1.0) {
      if (!GetObjectById(root)) {
        state.SkipWithError("GET_OBJECT failed");
        return;
      }
      ++reads;
    }
    aloneRate = static_cast<double>(reads) / Seconds(alone);

    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> guessers;
    const auto storm = std::chrono::steady_clock::now();
    for (int t = 0; t < kGuessers; ++t) {
      guessers.emplace_back([&, t] {
        for (int i = 0; i < kGuessesEach; ++i) {
          const std::string name = "guess " + std::to_string(t) + "." + std::to_string(i);
          if (LoginOnce(name, "not the password") == DTB_STATUS_WRONG_PASSWORD) ++refused;
        }
        ++done;
      });
    }
    reads = 0;
    bool failed = false;
    while (done.load() < kGuessers && !failed) {
      failed = !GetObjectById(root);
      ++reads;
    }
    const double stormSeconds = Seconds(storm);
    for (std::thread& guesser : guessers) guesser.join();
    if (failed || refused.load() != kGuessers * kGuessesEach) {
      state.SkipWithError(failed ? "GET_OBJECT failed" : "a guess was not refused with 1021");
      return;
    }
    stormRate = static_cast<double>(reads) / stormSeconds;
    guessRate = kGuessers * kGuessesEach / stormSeconds;
  }
  state.counters["reads_alone_per_s"] = aloneRate;
  state.counters["reads_in_storm_per_s"] = stormRate;
  state.counters["storm_of_alone"] = stormRate / aloneRate;
  state.counters["guesses_per_s"] = guessRate;
}
BENCHMARK(BM_CatalogReadsDuringFailedLoginStorm)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// The serving node: the catalog of a tree of its own, its port on the first line.
int Serve() {
  if (!StartCatalog()) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("ready %u\n", g.port);
  std::fflush(stdout);
  char chunk[64];
  while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
  Stop();
  return 0;
}

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc > 1 && std::strcmp(argv[1], kServeKey) == 0) return Serve();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!Start()) {
    std::fprintf(stderr, "catalog start failed\n");
    Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stop();
  return 0;
}

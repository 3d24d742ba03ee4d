// The script machine against Lua 5.4 embedded, on the same two loops in the same run:
//   Sum:  10^7 turns of "s += i & 7" (script: number globals; Lua: locals in a while loop);
//   Call: 10^6 calls of a function that appends "def" to "abc" in a local and compares the
//         result with "abcdef" (Lua: a local function, ".." and "==").
// The script side runs each loop twice over: as the compiler compiles its source, and as a code
// image assembled here instruction by instruction; each iteration is one whole run (binding,
// stack, loop, end of run), and each Lua iteration one chunk run in a state made once. RUNTIME
// tracing is off. Goals: Sum at most 10 times Lua's time, Call at most 4 times.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include "bench_kernel.h"
#include "scr/script.h"
#include "script_image.h"

namespace {

constexpr int32_t kSumTurns = 10000000;
constexpr int32_t kCalls = 1000000;

// Globals keep their values from one run to the next: each run clears its own first.
void SumImage(ScriptImage& s) {
  uint32_t sum = s.Variable(SCR_DATA_EMPTY);
  uint32_t i = s.Variable(SCR_DATA_EMPTY);
  uint32_t turns = s.Number(kSumTurns);
  uint32_t seven = s.Number(7);
  s.Op(SCR_OP_NUM_CLR, sum);
  s.Op(SCR_OP_NUM_CLR, i);
  s.Op(SCR_OP_NUM_CMP_LT, i, turns);  // 3
  s.Op(SCR_OP_JMP_FALSE, 10, SCR_NUM_RESULT);
  s.Op(SCR_OP_NUM_BITAND, i, seven);
  s.Op(SCR_OP_NUM_ADD, sum, SCR_NUM_RESULT);
  s.Op(SCR_OP_NUM_SET, sum, SCR_NUM_RESULT);
  s.Op(SCR_OP_NUM_INC, i);
  s.Op(SCR_OP_JMP, 3);
  s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, sum);  // 10
  s.Op(SCR_OP_END);
}

void CallImage(ScriptImage& s) {
  uint32_t i = s.Variable(SCR_DATA_EMPTY);
  uint32_t hits = s.Variable(SCR_DATA_EMPTY);
  uint32_t calls = s.Number(kCalls);
  uint32_t abc = s.String("abc");
  uint32_t def = s.String("def");
  uint32_t whole = s.String("abcdef");
  s.Op(SCR_OP_NUM_CLR, i);
  s.Op(SCR_OP_NUM_CLR, hits);
  s.Op(SCR_OP_NUM_CMP_LT, i, calls);  // 3
  s.Op(SCR_OP_JMP_FALSE, 10, SCR_NUM_RESULT);
  s.Op(SCR_OP_CALL_ADDRESS, 12, 0);
  s.Op(SCR_OP_NUM_ADD, hits, SCR_NUM_RESULT);
  s.Op(SCR_OP_NUM_SET, hits, SCR_NUM_RESULT);
  s.Op(SCR_OP_NUM_INC, i);
  s.Op(SCR_OP_JMP, 3);
  s.Op(SCR_OP_ERR_SET, SCR_ERR_RESULT, hits);  // 10
  s.Op(SCR_OP_END);
  s.Op(SCR_OP_ENTER, 1);  // 12: the function
  s.Op(SCR_OP_STR_SET, SCR_LOCAL_BASE, abc);
  s.Op(SCR_OP_STR_ADD, SCR_LOCAL_BASE, def);
  s.Op(SCR_OP_STR_SET, SCR_LOCAL_BASE, SCR_STR_RESULT);
  s.Op(SCR_OP_STR_CMP_EQ, SCR_LOCAL_BASE, whole);
  s.Op(SCR_OP_RET);
}

void RunScript(benchmark::State& state, void (*build)(ScriptImage&), uint32_t expected) {
  ScriptImage image;
  build(image);
  _tagSCR_CONTEXT* context = nullptr;
  if (SeAllocateContext(&context) != SVC_OK) {
    state.SkipWithError("no context");
    return;
  }
  image.Install(context);
  for (auto _ : state) {
    uint32_t result = SeExecute(context);
    if (result != expected) {
      state.SkipWithError("wrong result");
      break;
    }
  }
  SUP_IGNORE_STATUS(SeReleaseContext(context));
}

// The source compiled once; each iteration runs the compiled image.
void RunCompiled(benchmark::State& state, const char* source, uint32_t expected) {
  _tagSCR_CONTEXT* context = nullptr;
  if (SeAllocateContext(&context) != SVC_OK) {
    state.SkipWithError("no context");
    return;
  }
  if (SeCompileBlock(context, source) != SVC_OK) {
    state.SkipWithError("does not compile");
  } else {
    for (auto _ : state) {
      if (SeExecute(context) != expected) {
        state.SkipWithError("wrong result");
        break;
      }
    }
  }
  SUP_IGNORE_STATUS(SeReleaseContext(context));
}

void RunLua(benchmark::State& state, const char* chunk, lua_Integer expected) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_loadstring(lua, chunk) != LUA_OK) {
    state.SkipWithError("chunk does not load");
    lua_close(lua);
    return;
  }
  for (auto _ : state) {
    lua_pushvalue(lua, -1);
    if (lua_pcall(lua, 0, 1, 0) != LUA_OK || lua_tointeger(lua, -1) != expected) {
      state.SkipWithError("wrong result");
      break;
    }
    lua_pop(lua, 1);
  }
  lua_close(lua);
}

// Sum of i & 7 over 10^7 turns: 3.5 per turn.
constexpr uint32_t kSum = 35000000;

void ScriptSum(benchmark::State& state) {
  RunScript(state, SumImage, kSum);
}
void CompiledSum(benchmark::State& state) {
  RunCompiled(state,
              "number s;\nnumber i;\nnumber main() { s = 0; i = 0;"
              " while (i < 10000000) { s += i & 7; ++i; } return s; }",
              kSum);
}
void LuaSum(benchmark::State& state) {
  RunLua(state, "local s, i = 0, 0 while i < 10000000 do s = s + (i & 7) i = i + 1 end return s",
         kSum);
}
void ScriptCall(benchmark::State& state) {
  RunScript(state, CallImage, kCalls);
}
void CompiledCall(benchmark::State& state) {
  RunCompiled(state,
              "number f() { string s = \"abc\"; s += \"def\"; return s == \"abcdef\"; }\n"
              "number main() { number hits; number i; hits = 0; i = 0;"
              " while (i < 1000000) { hits += f(); ++i; } return hits; }",
              kCalls);
}
void LuaCall(benchmark::State& state) {
  RunLua(state,
         "local function f() local s = 'abc' s = s .. 'def' return s == 'abcdef' end "
         "local hits, i = 0, 0 while i < 1000000 do if f() then hits = hits + 1 end i = i + 1 "
         "end return hits",
         kCalls);
}

BENCHMARK(ScriptSum)->Unit(benchmark::kMillisecond);
BENCHMARK(CompiledSum)->Unit(benchmark::kMillisecond);
BENCHMARK(LuaSum)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptCall)->Unit(benchmark::kMillisecond);
BENCHMARK(CompiledCall)->Unit(benchmark::kMillisecond);
BENCHMARK(LuaCall)->Unit(benchmark::kMillisecond);

bool Start() {
  return bench_kernel::Start(bench_kernel::Managers::kThreads);
}
void Stop() {
  bench_kernel::Stop(bench_kernel::Managers::kThreads);
}

}  // namespace

int main(int argc, char** argv) {
  return bench_kernel::Run(argc, argv, Start, Stop);
}

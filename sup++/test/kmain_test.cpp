// Tests of the program main object: the argument vector it keeps and the two option lookups,
// which compare whole arguments without regard to case.
#include "sup++/kmain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase_fixture.h"

namespace {

class Program : public KB::KMain {
 public:
  Program(int argc, unsigned char** argv) : KB::KMain(argc, argv, "Program") {}
  int Main() override { return GetArgC(); }
};

// Holds the texts of a vector the object does not own.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& text : texts_)
      vector_.push_back(reinterpret_cast<unsigned char*>(text.data()));
    vector_.push_back(nullptr);
  }
  int Count() const { return static_cast<int>(texts_.size()); }
  unsigned char** Vector() { return vector_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<unsigned char*> vector_;
};

class KMainTest : public kbase_fixture::ClassLayerTest {};

TEST_F(KMainTest, KeepsTheVectorItWasGiven) {
  Arguments arguments({"krlintst", "-drDebug", "5"});
  Program program(arguments.Count(), arguments.Vector());
  EXPECT_EQ(program.GetArgC(), 3);
  EXPECT_EQ(program.GetArgCRef(), 3);
  EXPECT_EQ(program.GetArgV(), arguments.Vector());
  EXPECT_EQ(program.Main(), 3);
}

struct OptionCase {
  std::vector<std::string> arguments;
  const char* option;
  bool present;
  const char* value;
};

TEST_F(KMainTest, OptionsAreWholeArgumentsComparedWithoutCase) {
  const OptionCase cases[] = {
      {{"prog", "-drDebug", "5"}, "-drDebug", true, "5"},
      {{"prog", "-DRDEBUG", "yes"}, "-drdebug", true, "yes"},
      // The last argument has no value after it.
      {{"prog", "-x", "-drDebug"}, "-drDebug", true, ""},
      // Prefixes and longer arguments are other options.
      {{"prog", "-drDebugX", "1"}, "-drDebug", false, ""},
      {{"prog", "-dr", "1"}, "-drDebug", false, ""},
      // The dash is part of the option.
      {{"prog", "drDebug", "1"}, "-drDebug", false, ""},
      // The first match ends the search.
      {{"prog", "-p", "one", "-P", "two"}, "-p", true, "one"},
      // A value may look like an option; the next argument is taken as it is.
      {{"prog", "-p", "-q"}, "-p", true, "-q"},
      // The program name is compared too.
      {{"-p", "first"}, "-P", true, "first"},
      // Options are not grouped.
      {{"prog", "-ab"}, "-a", false, ""},
      {{"prog"}, "-a", false, ""},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " " + c.option);
    Arguments arguments(c.arguments);
    Program program(arguments.Count(), arguments.Vector());
    EXPECT_EQ(program.CheckCommandlineOption(c.option), c.present);
    KB::KString value = program.GetCommandlineOptionString(c.option);
    EXPECT_EQ(std::string(static_cast<char const*>(value)), c.value);
  }
}

TEST_F(KMainTest, AnEmptyVectorHasNoOptions) {
  Program program(0, nullptr);
  EXPECT_FALSE(program.CheckCommandlineOption("-a"));
  EXPECT_TRUE(program.GetCommandlineOptionString("-a").IsEmpty());
}

}  // namespace

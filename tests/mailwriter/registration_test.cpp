// The component registry, creation by ProgID and registration through
// kestrova-regsvr, and the install layout of the component files.
#include <gtest/gtest.h>

#include "mailwriter/class1.h"
#include "platform/app_paths.h"
#include "support.h"

namespace kestrova::testing {
namespace {

using platform::ComponentError;
using platform::ComponentRegistry;
using platform::CreateObject;

// Follows the registry from empty to both classes registered and back to one. Every step builds on
// the one before, so the order of the blocks matters.
TEST(Registration, RegistersAndUnregistersThroughTheRegistrationProgram) {
  ScratchConfig scratch;
  // Created after ScratchConfig, which directs the registry file into the scratch folder and so
  // keeps the user's own file out of the test.
  const ComponentRegistry registry;
  EXPECT_EQ(registry.file(), scratch / "config/kestrova/components.ini");
  EXPECT_THROW(CreateObject(mailwriter::kClass1ProgId), ComponentError);

  // A library that does not exist gives false instead of an exception and must leave no entry.
  EXPECT_FALSE(platform::RegisterLibrary(scratch / "libTarnwick.so", KESTROVA_REGSVR));
  EXPECT_FALSE(registry.Lookup(mailwriter::kClass1ProgId));

  ASSERT_TRUE(platform::RegisterLibrary(KESTROVA_TARNWICK_LIBRARY, KESTROVA_REGSVR));
  ASSERT_TRUE(registry.Lookup(mailwriter::kClass1ProgId));
  // Compares the files themselves, so a differently written path to the same library also passes.
  EXPECT_TRUE(fs::equivalent(*registry.Lookup(mailwriter::kClass1ProgId), KESTROVA_TARNWICK_LIBRARY));
  EXPECT_TRUE(CreateObject("tarnwick.Class1"));
  // ProgIDs are matched without regard to case.
  EXPECT_TRUE(CreateObject("TARNWICK.CLASS1"));
  // Registering one library must not make the other one's class available.
  EXPECT_THROW(CreateObject("Kestrova.PstSession"), ComponentError);

  ASSERT_TRUE(platform::RegisterLibrary(KESTROVA_PSTSESSION_LIBRARY, KESTROVA_REGSVR));
  EXPECT_TRUE(CreateObject("Kestrova.PstSession"));

  // Here /u removes the entry. The session component registered above must stay usable.
  EXPECT_EQ(RunCommand(std::string(KESTROVA_REGSVR) + " /s /u " + KESTROVA_TARNWICK_LIBRARY), 0);
  EXPECT_FALSE(registry.Lookup(mailwriter::kClass1ProgId));
  EXPECT_THROW(CreateObject(mailwriter::kClass1ProgId), ComponentError);
  EXPECT_TRUE(CreateObject("Kestrova.PstSession"));
}

TEST(Registration, ALibraryCreatesOnlyItsOwnClass) {
  ScratchConfig scratch;
  ComponentRegistry registry;
  // The entry names a real library, but one that serves another class, so creation must fail after
  // the lookup succeeds.
  ASSERT_TRUE(registry.Register(mailwriter::kClass1ProgId, KESTROVA_PSTSESSION_LIBRARY));
  EXPECT_THROW(CreateObject(mailwriter::kClass1ProgId), ComponentError);
  // Register takes a path without requiring the file to exist; the failure comes at creation. The
  // new entry replaces the previous one for the same ProgID.
  ASSERT_TRUE(registry.Register(mailwriter::kClass1ProgId, scratch / "missing.so"));
  EXPECT_THROW(CreateObject(mailwriter::kClass1ProgId), ComponentError);
}

TEST(Registration, ALibraryOfAnotherBuildIsRefusedWithWhatToDo) {
  ScratchConfig scratch;
  ComponentRegistry registry;
  // This library returns an object for any ProgID, so its differing build id is what must cause
  // the refusal.
  ASSERT_TRUE(registry.Register(mailwriter::kClass1ProgId, KESTROVA_FOREIGN_COMPONENT));
  try {
    CreateObject(mailwriter::kClass1ProgId);
    ADD_FAILURE() << "a library of another build was loaded";
  } catch (const ComponentError& e) {
    const std::string message = e.what();
    // The message has to name the library, the registry file that led to it and the program's own
    // build id, so a user can see which entry to replace.
    EXPECT_NE(message.find(KESTROVA_FOREIGN_COMPONENT), std::string::npos) << message;
    EXPECT_NE(message.find("another build"), std::string::npos) << message;
    EXPECT_NE(message.find(registry.file().string()), std::string::npos) << message;
    EXPECT_NE(message.find(platform::ProgramBuildId()), std::string::npos) << message;
  }
  // This build's own library is taken again once registered.
  ASSERT_TRUE(platform::RegisterLibrary(KESTROVA_TARNWICK_LIBRARY, KESTROVA_REGSVR));
  EXPECT_TRUE(CreateObject(mailwriter::kClass1ProgId));
}

// The program finds its own components before the user's registry; that
// registry wins only when named on purpose.
TEST(Registration, TheProgramsOwnComponentsComeBeforeTheUsersRegistry) {
  ScratchConfig scratch;
  ComponentRegistry registry;
  // Both entries lead to a library that would be refused, so using either of them would make the
  // run below fail.
  for (const char* progId : {mailwriter::kClass1ProgId, "Kestrova.PstSession"})
    ASSERT_TRUE(registry.Register(progId, KESTROVA_FOREIGN_COMPONENT));
  // The variables in front of the command apply to that run alone. Joining stderr to stdout lets
  // the error text be searched in output.
  const std::string recover = "XDG_CONFIG_HOME='" + (scratch / "config").string() + "' XDG_DATA_HOME='" +
                              scratch.path().string() + "' " + KESTROVA_PROGRAM + " recover '" + KESTROVA_SAMPLE +
                              "' -o '" + scratch.path().string() + "' 2>&1";
  std::string output;
  // Exit status 0 shows that the bad registry entries were passed over.
  EXPECT_EQ(RunCommand(recover, &output), 0) << output;

  // A separate file with a single bad entry. Naming it in KESTROVA_COMPONENT_REGISTRY puts it
  // ahead of the program's own components, so the same command must now fail.
  ComponentRegistry chosen(scratch / "chosen.ini");
  ASSERT_TRUE(chosen.Register(mailwriter::kClass1ProgId, KESTROVA_FOREIGN_COMPONENT));
  EXPECT_NE(RunCommand("KESTROVA_COMPONENT_REGISTRY='" + chosen.file().string() + "' " + recover, &output), 0);
  EXPECT_NE(output.find("another build"), std::string::npos) << output;
}

// The program looks for its components in its own folder first, so an installation has to keep
// these files together.
TEST(Registration, ComponentFilesLieInTheApplicationFolder) {
  const fs::path folder = fs::path(KESTROVA_PROGRAM).parent_path();
  for (const char* name : {platform::kMailWriterLibraryName, platform::kPstSessionLibraryName,
                           platform::kRegistrationProgramName, platform::kCompanionProgramName})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_EQ(fs::path(KESTROVA_TARNWICK_LIBRARY).parent_path(), folder);
}

// Callers use the numeric ids directly, so renumbering a method breaks them even if its name
// stays.
TEST(Class1Interface, MethodNamesAndDispatchIds) {
  ScratchConfig scratch;
  scratch.RegisterComponents();
  Object writer = CreateObject(mailwriter::kClass1ProgId);
  const std::pair<const char*, std::int32_t> methods[] = {
      {"OutlookStart", 0x60030000}, {"CreatePST", 0x60030001},   {"FolderCreate", 0x60030002},
      {"MailSave", 0x60030003},     {"CalendarSave", 0x60030004}, {"Add_journal", 0x60030005},
      {"Add_notes", 0x60030006},    {"Add_task", 0x60030007},     {"OutlookRelease", 0x60030008}};
  for (const auto& [name, id] : methods) EXPECT_EQ(writer->IdOfName(name), id) << name;
  EXPECT_THROW(writer->IdOfName("SaveMail"), ComponentError);
  // The first id after OutlookRelease, 0x60030008, must be refused.
  EXPECT_THROW(Call(writer, 0x60030009), ComponentError);

  // Starts the session so that the failures below come from the arguments and not from a missing
  // OutlookStart.
  Call(writer, mailwriter::dispid::kOutlookStart);
  // Wrong argument counts and kinds fail the call.
  EXPECT_THROW(Call(writer, mailwriter::dispid::kCreatePST, {std::string("a.pst")}), ComponentError);
  // The count is right here, but a number stands where the path text belongs.
  EXPECT_THROW(Call(writer, mailwriter::dispid::kCreatePST, {std::int32_t(1), std::string("Name")}), ComponentError);
  EXPECT_THROW(Call(writer, mailwriter::dispid::kOutlookStart, {std::string("x")}), ComponentError);
}

}  // namespace
}  // namespace kestrova::testing

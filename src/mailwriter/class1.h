// The mail writer component: `Class1`, reached late-bound through its
// dispatch interface `_Class1`. It owns one session of the PST writer from
// OutlookStart to OutlookRelease, adds the target store to it, creates
// folders by folder path and writes mail, appointment, task, journal and
// note items. Every failure inside a method ends it where it happened and
// reaches the caller as a ComponentError; nothing done before is undone. A
// failure of the target file itself carries the code hresult::kWriteFault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailwriter/class1_interface.h"
#include "platform/component.h"

namespace kestrova::pstwriter {
class Session;
class Folder;
}  // namespace kestrova::pstwriter

namespace kestrova::mailwriter {

class Class1 : public platform::DispatchObject {
 public:
  Class1();
  ~Class1() override;

  platform::Variant Invoke(std::int32_t dispatchId, std::vector<platform::Variant*> arguments) override;
  std::int32_t IdOfName(std::string_view name) override;

  // The methods of `_Class1`. Each returns an empty text (the two session
  // methods return nothing). Invoke reports every failure as a
  // ComponentError; called directly, they also throw the writer's errors.
  void OutlookStart();
  std::string CreatePST(std::string& PstPath, std::string& PstDisplayName);
  std::string FolderCreate(std::string& FolderPath);
  std::string MailSave(std::string& FolderPath, std::string& sSubject, std::string& sReceipentsName,
                       std::string& sFromUserName, std::string& sRecivedTime, std::string& sAttachment,
                       std::string& sBody, std::int16_t& sBodyType, std::string& sCCName, std::string& sBCCName);
  std::string CalendarSave(std::string& FolderName, std::string& sCalSubject, std::string& sCalBody,
                           std::string& sStartTime, std::string& sEndTime);
  std::string Add_journal(std::string& FolderName, std::string& body, std::string& common_name,
                          std::string& proc_subject);
  std::string Add_notes(std::string& FolderName, std::string& body);
  std::string Add_task(std::string& FolderName, std::string& body, std::string& SenderName,
                       std::string& SubjectName);
  void OutlookRelease();

 private:
  pstwriter::Session& session();
  pstwriter::Folder& FolderOf(const std::string& path);
  // Add_task, Add_journal and Add_notes: an item with the texts that are not empty.
  void SaveSimpleItem(const std::string& folderPath, int itemType, const std::string& body,
                      const std::string& senderName, const std::string& subject);

  std::unique_ptr<pstwriter::Session> session_;
};

}  // namespace kestrova::mailwriter

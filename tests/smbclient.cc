#include "smbclient.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace velmorfs::e2e {

SmbOutput smbclient(const SmbAccount& count, const std::string& share, const std::string& commands,
                    const std::string& folder) {
  return smbclientOptions(count, share, "-c '" + commands + "'", folder);
}

namespace {

// The account in a 0600 file of `dossier`; its path.
std::string countedFile(const SmbAccount& count, const std::string& folder,
                        const std::string& name) {
  const std::string auth = folder + "/" + name;
  {
    // The inner block closes the stream, so the text is written out before a caller starts
    // smbclient on it.
    std::ofstream f(auth, std::ios::trunc);
    f << "username = " << count.user << "\npassword = " << count.secret << "\ndomain = VELMOR\n";
  }
  ::chmod(auth.c_str(), 0600);
  return auth;
}

}  // namespace

SmbOutput smbclientOptions(const SmbAccount& count, const std::string& share,
                           const std::string& options, const std::string& folder) {
  const std::string auth = countedFile(count, folder, "smb-auth");
  const std::string cmd =
      "cd '" + folder + "' && smbclient -s /dev/null --use-kerberos=off -m SMB2_10 " +
      "--client-protection=sign -t 60 -A '" + auth + "' -p " + std::to_string(count.port) +
      " '//127.0.0.1/" + share + "' " + options + " 2>&1";
  SmbOutput out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  const int s = ::pclose(p);
  // A shell ended by a signal gives -1, as does a popen that failed.
  out.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  std::filesystem::remove(auth);
  return out;
}

std::unique_ptr<testing::ChildProcess> launchSmbclient(const SmbAccount& count,
                                                       const std::string& share,
                                                       const std::string& commands,
                                                       const std::string& folder) {
  // A name apart from smb-auth: smbclientOptions removes that file when it ends, which could take
  // the account from a client still starting in the same folder.
  const std::string auth = countedFile(count, folder, "smb-auth-lance");
  // Line-buffered: smbclient's output is a pipe here.
  auto p = testing::ChildProcess::Start(
      {"/usr/bin/stdbuf", "-oL", "/usr/bin/smbclient", "-s", "/dev/null", "--use-kerberos=off",
       "-m", "SMB2_10", "--client-protection=sign", "-t", "60", "-A", auth, "-p",
       std::to_string(count.port), "//127.0.0.1/" + share, "-c", commands},
      {}, folder + "/smbclient.err");
  return p ? std::move(*p) : nullptr;
}

}  // namespace velmorfs::e2e

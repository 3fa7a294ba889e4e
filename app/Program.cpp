#include "app/Program.h"

#include <exception>

#include "app/Unit1.h"
#include "toolkit/Forms.h"

namespace quenstral {

int RunProgram(int& argc, char** argv) {
  TApplication application(argc, argv);
  try {
    Application->Initialize();
    Application->SetMainFormOnTaskBar(true);
    Application->SetTitle("Quenstral");
    Application->CreateForm(Form1);
  } catch (const std::exception& error) {
    // The window could not be made (the toolkit or the socket layer refused to start).
    Application->ShowException(error);
    return 1;
  }
  Application->Run();
  return 0;
}

}  // namespace quenstral

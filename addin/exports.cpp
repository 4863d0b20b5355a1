#include "platform/native_api.h"

extern "C" {

__attribute__((visibility("default"))) const WCHAR_T* GetClassNames() { return u"AddIn.KolvatOstrel"; }

__attribute__((visibility("default"))) long GetClassObject(const WCHAR_T*, IComponentBase**) { return 0; }

__attribute__((visibility("default"))) long DestroyObject(IComponentBase**) { return -1; }
}

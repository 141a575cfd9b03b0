// Temporary: declares the library lock until its own header block lands.
#pragma once
extern "C" int zul_lock(void);
extern "C" int zul_unlock(void);

@echo off
rem Installs the port-access driver kvtdev.sys as the kernel service KvtDev and starts it:
rem the Windows twin of driver/wine-install. Run it as an administrator.
setlocal EnableExtensions
set "DRIVER=%KVTDEV_DRIVER%"
rem Beside this script in the zip; in a source tree, the Windows build's.
if "%DRIVER%"=="" if exist "%~dp0kvtdev.sys" set "DRIVER=%~dp0kvtdev.sys"
if "%DRIVER%"=="" set "DRIVER=%~dp0..\build\win32\driver\kvtdev.sys"
set "IO_BASE="
set "IO_LENGTH="
set "PORT_BASE="

:options
if "%~1"=="-h" goto usage
if "%~1"=="--help" goto usage
if "%~1"=="--driver" (set "DRIVER=%~2" & shift & shift & goto options)
if "%~1"=="--io-base" (set "IO_BASE=%~2" & shift & shift & goto options)
if "%~1"=="--io-length" (set "IO_LENGTH=%~2" & shift & shift & goto options)
if "%~1"=="--port-base" (set "PORT_BASE=%~2" & shift & shift & goto options)
if "%~1"=="" goto usage_error
if not "%~3"=="" goto usage_error
set "IMAGE=%~1"
set "BACKEND=%~2"
if "%BACKEND%"=="" set "BACKEND=emulated"

if /i "%BACKEND%"=="emulated" goto emulated
if /i "%BACKEND%"=="hardware" goto hardware
call :fail "unknown backend '%BACKEND%' (emulated or hardware)"
exit /b 1

:emulated
if "%PORT_BASE%"=="" goto emulated_image
set /a "PORT_BASE_N=%PORT_BASE%" 2>nul
call :known_base
if errorlevel 1 (call :fail "--port-base wants one of 0x240, 0x260, 0x340 and 0x360" & exit /b 1)
:emulated_image
if not "%IO_BASE%%IO_LENGTH%"=="" (call :fail "--io-base and --io-length are for the hardware backend" & exit /b 1)
if "%IMAGE%"=="-" (call :fail "the emulated backend needs the card image IMAGE" & exit /b 1)
if not exist "%IMAGE%" (call :fail "no card memory file %IMAGE% (kvtcard issue makes one)" & exit /b 1)
call :measure "%IMAGE%"
if not "%IMAGE_SIZE%"=="4096" (call :fail "%IMAGE% has %IMAGE_SIZE% bytes; a card memory has exactly 4096" & exit /b 1)
goto install

:hardware
if not "%IMAGE%"=="-" (call :fail "the hardware backend has no memory file: give '-' for IMAGE" & exit /b 1)
if "%IO_BASE%"=="" (call :fail "the hardware backend needs --io-base and --io-length" & exit /b 1)
if "%IO_LENGTH%"=="" (call :fail "the hardware backend needs --io-base and --io-length" & exit /b 1)
set /a "IO_BASE_N=%IO_BASE%" 2>nul
set /a "IO_LENGTH_N=%IO_LENGTH%" 2>nul
set /a "IO_END=IO_BASE_N + IO_LENGTH_N"
if %IO_LENGTH_N% LEQ 0 (call :fail "the window %IO_BASE% + %IO_LENGTH% does not lie inside ports 0 to 65535" & exit /b 1)
if %IO_END% GTR 65536 (call :fail "the window %IO_BASE% + %IO_LENGTH% does not lie inside ports 0 to 65535" & exit /b 1)
goto install

:install
if not exist "%DRIVER%" (call :fail "no driver at %DRIVER% (build it, or give --driver)" & exit /b 1)
set "KEY=HKLM\System\CurrentControlSet\Services\KvtDev"
set "TARGET=%SystemRoot%\System32\drivers\kvtdev.sys"
sc query KvtDev >nul 2>&1
if errorlevel 1 goto create
sc query KvtDev | findstr /c:"RUNNING" >nul 2>&1
if not errorlevel 1 (call :fail "KvtDev already runs; uninstall.cmd stops and removes it first" & exit /b 1)
echo install.cmd: KvtDev is installed but stopped; installing it again 1>&2
copy /y "%DRIVER%" "%TARGET%" >nul
if errorlevel 1 (call :fail "cannot copy the driver to %TARGET% (run as an administrator)" & exit /b 1)
goto parameters

:create
copy /y "%DRIVER%" "%TARGET%" >nul
if errorlevel 1 (call :fail "cannot copy the driver to %TARGET% (run as an administrator)" & exit /b 1)
sc create KvtDev type= kernel start= auto binPath= "%TARGET%" >nul 2>&1
if errorlevel 1 (call :fail "sc create KvtDev failed" & exit /b 1)

:parameters
reg add "%KEY%" /v Start /t REG_DWORD /d 2 /f >nul 2>&1
if errorlevel 1 (call :fail "cannot set %KEY%\Start" & exit /b 1)
reg add "%KEY%" /v ImagePath /t REG_SZ /d "%TARGET%" /f >nul 2>&1
if errorlevel 1 (call :fail "cannot set %KEY%\ImagePath" & exit /b 1)
reg delete "%KEY%\Parameters" /f >nul 2>&1
reg add "%KEY%\Parameters" /v Backend /t REG_SZ /d %BACKEND% /f >nul 2>&1
if errorlevel 1 (call :fail "cannot set the Parameters key" & exit /b 1)
if /i "%BACKEND%"=="emulated" (
  reg add "%KEY%\Parameters" /v MemoryFile /t REG_SZ /d "%IMAGE_PATH%" /f >nul 2>&1
  if errorlevel 1 (call :fail "cannot set the Parameters key" & exit /b 1)
  if not "%PORT_BASE%"=="" reg add "%KEY%\Parameters" /v PortBase /t REG_DWORD /d %PORT_BASE_N% /f >nul 2>&1
) else (
  reg add "%KEY%\Parameters" /v IoBase /t REG_DWORD /d %IO_BASE_N% /f >nul 2>&1
  if errorlevel 1 (call :fail "cannot set the Parameters key" & exit /b 1)
  reg add "%KEY%\Parameters" /v IoLength /t REG_DWORD /d %IO_LENGTH_N% /f >nul 2>&1
  if errorlevel 1 (call :fail "cannot set the Parameters key" & exit /b 1)
)

sc start KvtDev >nul 2>&1
set /a TRIES=0
:wait
sc query KvtDev | findstr /c:"RUNNING" >nul 2>&1
if not errorlevel 1 goto started
set /a TRIES+=1
if %TRIES% GEQ 50 (call :fail "KvtDev did not start; the driver's debug output tells why" & exit /b 1)
ping -n 1 -w 200 127.0.0.1 >nul 2>&1
goto wait

:started
if /i "%BACKEND%"=="emulated" (echo install.cmd: KvtDev runs on the emulated card %IMAGE_PATH%) else (echo install.cmd: KvtDev runs on ports %IO_BASE% to %IO_END% exclusive)
exit /b 0

:usage
echo usage: install.cmd [--driver FILE] [--port-base BASE] IMAGE [emulated]
echo        install.cmd [--driver FILE] --io-base N --io-length N - hardware
echo.
echo Installs kvtdev.sys as the kernel service KvtDev, starts it, and sets it to start with
echo the system. emulated (default): the simulator's card model inside the driver, on the
echo card's 4096-byte memory IMAGE, to which every stored byte is written through;
echo --port-base puts its direct port at 0x240, 0x260, 0x340 or 0x360.
echo hardware: port I/O on a real card, inside the window of N ports at --io-base.
echo --driver FILE: the driver to install (default: %%KVTDEV_DRIVER%%, else kvtdev.sys beside
echo this script, else the Windows build's build\win32\driver\kvtdev.sys). uninstall.cmd
echo removes it again.
exit /b 0

:usage_error
echo usage: install.cmd [--driver FILE] IMAGE [emulated] ^| --io-base N --io-length N - hardware 1>&2
exit /b 2

:known_base
if "%PORT_BASE_N%"=="576" exit /b 0
if "%PORT_BASE_N%"=="608" exit /b 0
if "%PORT_BASE_N%"=="832" exit /b 0
if "%PORT_BASE_N%"=="864" exit /b 0
exit /b 1

:measure
set "IMAGE_PATH=%~f1"
set "IMAGE_SIZE=%~z1"
exit /b 0

:fail
echo install.cmd: %~1 1>&2
exit /b 1

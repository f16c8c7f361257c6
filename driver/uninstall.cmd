@echo off
rem Stops the port-access driver KvtDev and removes it: the Windows twin of
rem driver/wine-uninstall. Run it as an administrator.
setlocal EnableExtensions
if "%~1"=="-h" goto usage
if "%~1"=="--help" goto usage
if not "%~1"=="" (echo usage: uninstall.cmd 1>&2 & exit /b 2)
set "TARGET=%SystemRoot%\System32\drivers\kvtdev.sys"

sc query KvtDev >nul 2>&1
if not errorlevel 1 goto installed
if exist "%TARGET%" del /f "%TARGET%" >nul 2>&1
echo uninstall.cmd: KvtDev is not installed; nothing to do
exit /b 0

:installed
sc stop KvtDev >nul 2>&1
set /a TRIES=0
:wait
sc query KvtDev | findstr /c:"STOPPED" >nul 2>&1
if not errorlevel 1 goto stopped
set /a TRIES+=1
if %TRIES% GEQ 50 (echo uninstall.cmd: KvtDev does not stop 1>&2 & exit /b 1)
ping -n 1 -w 200 127.0.0.1 >nul 2>&1
goto wait

:stopped
sc delete KvtDev >nul 2>&1
if errorlevel 1 (echo uninstall.cmd: sc delete KvtDev failed 1>&2 & exit /b 1)
reg delete "HKLM\System\CurrentControlSet\Services\KvtDev" /f >nul 2>&1
if exist "%TARGET%" del /f "%TARGET%" >nul 2>&1
echo uninstall.cmd: KvtDev stopped and removed
exit /b 0

:usage
echo usage: uninstall.cmd
echo.
echo Stops the kernel service KvtDev, deletes it with its Parameters key and removes
echo kvtdev.sys. The card memory file stays, holding every byte the card stored.
exit /b 0

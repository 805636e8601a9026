@echo off
rem Drop one or many raw recordings on this file in Explorer: each is converted to a WAVE file
rem beside it (take.raw gives take.wav), all in one run, and the window then waits for a key, so that the
rem messages can be read before it closes. sm2wav.exe itself never waits: a scheduled task or
rem a program that runs it must never hang. Keep this file beside sm2wav.exe.
setlocal
set "sm2wav=%~dp0sm2wav.exe"
if "%~1"=="" (
    echo Drop one or more raw recordings on %~nx0 to convert each to a WAVE file beside it.
) else (
    "%sm2wav%" --each -- %*
)
pause

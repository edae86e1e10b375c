@echo off
rem Starts the tool in this folder, so that it loads the stand-in library from here.
cd /d "%~dp0"
"%~dp0..\orv_upgrade_tool.exe"

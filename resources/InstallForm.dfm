object InstallForm: TInstallForm
  Left = 222
  Top = 220
  BorderIcons = []
  BorderStyle = bsSingle
  Caption = 'Install'
  ClientHeight = 70
  ClientWidth = 287
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  Position = poScreenCenter
  Visible = True
  OnShow = FormShow
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 16
    Top = 8
    Width = 63
    Height = 13
    Caption = 'Please wait...'
  end
  object ProgressBar1: TAbMeterBar
    Left = 16
    Top = 34
    Width = 255
    Height = 17
    Visible = False
  end
  object Timer1: TTimer
    Enabled = False
    Interval = 10000
    OnTimer = Timer1Timer
    Left = 200
    Top = 8
  end
  object AbZipKit1: TAbZipKit
    AutoSave = False
    DOSMode = False
    ExtractOptions = []
    Left = 240
    Top = 8
  end
end

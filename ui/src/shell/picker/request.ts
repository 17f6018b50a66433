// What the in-page picker is asked and what it lists.

// "project" chooses a folder, or a project file listed among the folders.
export type PickerMode = 'file' | 'files' | 'folder' | 'project' | 'save';

export interface PickerRequest {
  mode: PickerMode;
  title: string | null;
  defaultPath: string | null;
}

/** One entry of tree_list's reply. */
export interface TreeEntry {
  name: string;
  isDir: boolean;
  size?: number;
  modified?: number;
  symlink?: boolean;
}

// Kept here until the interface texts have their dictionaries.
export const pickerTexts = {
  title: { file: 'Open file', files: 'Open files', folder: 'Open folder', project: 'Open folder or project', save: 'Save as' } as Record<PickerMode, string>,
  up: 'Up',
  cancel: 'Cancel',
  choose: 'Open',
  save: 'Save',
};
